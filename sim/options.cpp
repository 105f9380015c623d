#include "fbsim.h"
