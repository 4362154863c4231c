#include "q2ike/database/smallsecurestore/securestorefile.h"
