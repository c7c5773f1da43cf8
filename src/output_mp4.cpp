#include "output_mp4.h"
