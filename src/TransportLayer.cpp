#include "TransportLayer.h"
