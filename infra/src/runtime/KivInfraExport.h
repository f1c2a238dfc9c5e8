#pragma once

// Symbols of kivinfra4 are hidden by default; this macro marks what the library exports.
#define KIV_INFRA_EXPORT __attribute__((visibility("default")))
