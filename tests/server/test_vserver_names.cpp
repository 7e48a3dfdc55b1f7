/* Host-name lists: exact names, patterns, and the answers of each. */
#include <gtest/gtest.h>

#include <string>
#include <cctype>

#include "server/vserver_names.h"
#include "tests/support/support.h"

using vantorel_test::Buf;

namespace {

// Keeps a list for the length of a scope: made empty at the start and released at the end, even
// when an assertion leaves the test early.
struct Names {
	vantorel_vserver_names_t list;
	Names() { vantorel_list_init(&list); }
	~Names() { vantorel_vserver_names_mrproper(&list); }
	ret_t add(const std::string &name)
	{
		Buf b(name);
		return vantorel_vserver_names_add_name(&list, &b);
	}
	ret_t find(const std::string &name)
	{
		Buf b(name);
		return vantorel_vserver_names_find(&list, &b);
	}
};

// The host is a std::string because one case needs a zero byte inside it, which a plain C text
// would end at.
struct MatchCase {
	const char *entry;
	std::string host;
	ret_t expected;
};

} // namespace

TEST(VserverNameEntry, MatchAnswersByKind)
{
	// A plain name that differs answers ret_deny and a pattern that does not fit answers
	// ret_not_found. The last host has 13 + 1 + 5 = 19 bytes; a comparison ending at its zero byte
	// would see "x.example.com" and wrongly accept it.
	const MatchCase cases[] = {
		{"example.com", "example.com", ret_ok},
		{"example.com", "EXAMPLE.COM", ret_deny},     /* exact: the connection folds the host to lower case */
		{"Example.COM", "example.com", ret_ok},       /* and the names are kept folded */
		{"*.EXAMPLE.com", "www.example.com", ret_ok},
		{"example.com", "example.co", ret_deny},
		{"example.com", "www.example.com", ret_deny},
		{"*.example.com", "www.example.com", ret_ok},
		{"*.example.com", "a.b.example.com", ret_ok},
		{"*.example.com", "example.com", ret_not_found},
		{"*.example.com", "WWW.EXAMPLE.COM", ret_not_found},
		{"*.example.com", "www.example.com.evil", ret_not_found}, /* the whole host */
		{"www?.example.com", "www1.example.com", ret_ok},
		{"www?.example.com", "www.example.com", ret_not_found},
		{"*", "", ret_ok},
		{"*", "anything", ret_ok},
		{"*.example.com", std::string("x.example.com\0.evil", 19), ret_not_found},
	};
	for (const MatchCase &c : cases) {
		Buf name(c.entry);
		vantorel_vserver_name_entry_t *entry = NULL;
		ASSERT_EQ(vantorel_vserver_name_entry_new(&entry, &name), ret_ok);
		// The expected name is folded here on its own. The cast is needed because tolower is
		// undefined for negative char values.
		std::string folded = c.entry;
		for (char &ch : folded)
			ch = char(tolower(static_cast<unsigned char>(ch)));
		EXPECT_EQ(vantorel_test::str(entry->name), folded);
		// Either "*" or "?" makes an entry a pattern.
		EXPECT_EQ(entry->is_wildcard != 0, std::string(c.entry).find_first_of("*?") != std::string::npos);

		Buf host(c.host);
		EXPECT_EQ(vantorel_vserver_name_entry_match(entry, &host), c.expected) << c.entry << " vs " << c.host;
		EXPECT_EQ(vantorel_vserver_name_entry_free(entry), ret_ok);
	}
}

TEST(VserverNames, NameAndSubdomainPatternTogether)
{
	Names names;
	ASSERT_EQ(names.add("example.com"), ret_ok);
	ASSERT_EQ(names.add("*.example.com"), ret_ok);

	/* Newest first. */
	ASSERT_FALSE(vantorel_list_empty(&names.list));
	// The list head's next link leads to the entry added last, and the macro steps back from that
	// link to its entry.
	vantorel_vserver_name_entry_t *first = VANTOREL_LIST_ENTRY(names.list.next, vantorel_vserver_name_entry_t, node);
	EXPECT_EQ(vantorel_test::str(first->name), "*.example.com");

	// The pattern comes first and does not fit, so the search has to go on to the plain name
	// behind it.
	EXPECT_EQ(names.find("example.com"), ret_ok);
	EXPECT_EQ(names.find("www.example.com"), ret_ok);
	EXPECT_EQ(names.find("deep.www.example.com"), ret_ok);
	// The plain entry alone would answer ret_deny, but the list reports ret_not_found when no
	// entry accepts the host.
	EXPECT_EQ(names.find("EXAMPLE.COM"), ret_not_found);
	EXPECT_EQ(names.find("example.org"), ret_not_found);
	EXPECT_EQ(names.find(""), ret_not_found);
}

TEST(VserverNames, EmptyListFindsNothing)
{
	Names names;
	EXPECT_EQ(names.find("example.com"), ret_not_found);
	// Releasing leaves a valid empty list, so the destructor can release it once more.
	EXPECT_EQ(vantorel_vserver_names_mrproper(&names.list), ret_ok);
	EXPECT_TRUE(vantorel_list_empty(&names.list));
}
