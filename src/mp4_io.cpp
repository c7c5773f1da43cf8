#include "mp4_io.h"
