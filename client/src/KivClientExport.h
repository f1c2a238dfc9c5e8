#pragma once

// Classes and functions of kivclient4 that applications and tests may use; everything else
// stays hidden.
#define KIV_CLIENT_EXPORT __attribute__((visibility("default")))
