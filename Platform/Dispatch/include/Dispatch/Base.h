// Base.h — what every Dispatch header shares.
#pragma once

// Marks what the Dispatch library exports; everything else is hidden.
#define DQ_EXPORT __attribute__((visibility("default")))
