#include "mp4_reader.h"
