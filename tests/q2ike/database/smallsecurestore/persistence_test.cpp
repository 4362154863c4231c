#include "securestore_support.h"
