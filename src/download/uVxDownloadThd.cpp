#include "download/uVxDownloadThd.h"
