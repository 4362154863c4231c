#include "q2ike/database/policystorepersistence.h"
