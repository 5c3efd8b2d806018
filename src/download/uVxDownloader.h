// HTTP downloads on libcurl, directly or through a proxy.
#pragma once
