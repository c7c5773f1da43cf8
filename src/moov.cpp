#include "moov.h"
