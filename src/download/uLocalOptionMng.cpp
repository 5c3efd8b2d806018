#include "download/uLocalOptionMng.h"
