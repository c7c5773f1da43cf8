#include "mp4_process.h"
