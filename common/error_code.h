// The code of every failure that has no finer code, on both APIs.
#pragma once

inline constexpr int kErrGeneric = 4401;
