#include "output_bucket.h"
