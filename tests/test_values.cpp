// placeholder: tests not written yet
#include <gtest/gtest.h>
