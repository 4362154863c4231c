#include "q2ike/database/smallsecurestore/smallsecurestore.h"
