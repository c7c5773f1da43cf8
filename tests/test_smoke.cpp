/*
 * Checks that FOURCC puts its first character in the top byte.
 */
#include <gtest/gtest.h>

#include "mp4_io.h"
#include "support.h"

TEST(Fourcc, FirstCharacterIsMostSignificant)
{
  EXPECT_EQ(FOURCC('m', 'o', 'o', 'v'), 0x6d6f6f76u);
}
