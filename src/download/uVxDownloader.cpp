#include "download/uVxDownloader.h"
