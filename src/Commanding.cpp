#include "Commanding.h"
