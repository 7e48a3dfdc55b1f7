/* Reading Accept-Encoding: the quality a client gives each coding. */
#include "base/accept_encoding.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(AcceptEncoding, QualityOfACoding)
{
	struct Case {
		const char *header;
		const char *coding;
		int         quality;
	} cases[] = {
		{"gzip", "gzip", 1000},
		{"gzip", "deflate", 0},
		{"gzip", "identity", 1000},          /* identity unless refused */
		{"", "identity", 1000},
		{"GZip;Q=0.5", "gzip", 500},
		{"gzip ; q = 0.25 , deflate", "gzip", 250},
		{"gzip;q=0.001", "gzip", 1},
		{"gzip;q=1.000", "gzip", 1000},
		{"gzip;q=0", "gzip", 0},
		{"gzip;q=1.5", "gzip", 0},           /* unreadable values refuse */
		{"gzip;q=abc", "gzip", 0},
		{"gzip;q=0.12345", "gzip", 0},
		{"gzip;level=9;q=0.8", "gzip", 800},
		{"*;q=0.3", "gzip", 300},
		{"*;q=0.3, gzip;q=0.9", "gzip", 900},  /* its own entry wins over the star */
		{"*;q=0", "identity", 0},
		{"identity;q=0", "identity", 0},
		{"identity;q=0, *", "identity", 0},
		{"gzip;q=0, gzip;q=0.5", "gzip", 500},  /* the best of repeated entries */
		{",, gzip ,", "gzip", 1000},
	};
	for (const Case &c : cases)
		EXPECT_EQ(vantorel_accept_encoding_quality(c.header, strlen(c.header), c.coding), c.quality)
		    << c.header << " / " << c.coding;
}
