/* The MD5-based password crypt: the salt and password are mixed through
 * 1000 rounds of MD5 and the 16-byte result is written in a 64-character
 * alphabet, 22 characters in a fixed byte order.  Everything here follows
 * the published algorithm bit for bit, since the hashes are stored in
 * password files written by other programs. */
#include "base/md5_crypt.h"

#include <cstring>

#include "base/md5.h"

namespace {

constexpr char crypt_alphabet[] =
	"./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

constexpr size_t salt_max = 8;
constexpr size_t hash_chars = 22;

/* Writes the low 6 * n bits of v, least significant first. */
char *put_base64_bits(char *out, uint32_t v, int n)
{
	while (n-- > 0) {
		*out++ = crypt_alphabet[v & 0x3f];
		v >>= 6;
	}
	return out;
}

} // namespace

char *md5_crypt(const char *pw, const char *salt, const char *magic, char passwd[120])
{
	if (pw == NULL || salt == NULL || magic == NULL || passwd == NULL) {
		VANTOREL_PRINT_PRECONDITION("pw != NULL && salt != NULL && magic != NULL && passwd != NULL");
		return NULL;
	}

	const size_t magic_len = strlen(magic);
	const size_t pw_len = strlen(pw);

	/* The salt may be given as a whole stored hash: skip the prefix, stop
	 * at the "$" that ends the salt, keep at most 8 characters. */
	const char *sp = salt;
	if (strncmp(sp, magic, magic_len) == 0)
		sp += magic_len;
	size_t salt_len = 0;
	while (salt_len < salt_max && sp[salt_len] != '\0' && sp[salt_len] != '$')
		salt_len++;

	if (magic_len + salt_len + 1 + hash_chars + 1 > VANTOREL_MD5_CRYPT_LEN) {
		VANTOREL_PRINT_PRECONDITION("strlen(magic) + strlen(salt) + 24 <= 120");
		return NULL;
	}

	unsigned char final[16];
	MD5Context ctx;
	MD5Context alt;

	MD5Init(&ctx);
	MD5Update(&ctx, pw, (unsigned)pw_len);
	MD5Update(&ctx, magic, (unsigned)magic_len);
	MD5Update(&ctx, sp, (unsigned)salt_len);

	/* The alternate sum: password, salt, password. */
	MD5Init(&alt);
	MD5Update(&alt, pw, (unsigned)pw_len);
	MD5Update(&alt, sp, (unsigned)salt_len);
	MD5Update(&alt, pw, (unsigned)pw_len);
	MD5Final(final, &alt);
	for (size_t left = pw_len; left > 0; left -= (left > 16 ? 16 : left))
		MD5Update(&ctx, final, (unsigned)(left > 16 ? 16 : left));

	/* For each bit of the password length: a zero byte for a one, the
	 * password's first byte for a zero. */
	memset(final, 0, sizeof(final));
	for (size_t bits = pw_len; bits != 0; bits >>= 1) {
		if (bits & 1)
			MD5Update(&ctx, final, 1);
		else
			MD5Update(&ctx, pw, 1);
	}
	MD5Final(final, &ctx);

	/* The 1000 rounds that make brute force slower. */
	for (int i = 0; i < 1000; i++) {
		MD5Init(&alt);
		if (i & 1)
			MD5Update(&alt, pw, (unsigned)pw_len);
		else
			MD5Update(&alt, final, 16);
		if (i % 3)
			MD5Update(&alt, sp, (unsigned)salt_len);
		if (i % 7)
			MD5Update(&alt, pw, (unsigned)pw_len);
		if (i & 1)
			MD5Update(&alt, final, 16);
		else
			MD5Update(&alt, pw, (unsigned)pw_len);
		MD5Final(final, &alt);
	}

	/* The output area may be the stored hash the salt was read from. */
	char salt_copy[salt_max];
	memcpy(salt_copy, sp, salt_len);

	char *out = passwd;
	memmove(out, magic, magic_len);
	out += magic_len;
	memcpy(out, salt_copy, salt_len);
	out += salt_len;
	*out++ = '$';

	/* Byte triples in the algorithm's order, then the last byte alone. */
	static constexpr int order[5][3] = {
		{0, 6, 12}, {1, 7, 13}, {2, 8, 14}, {3, 9, 15}, {4, 10, 5},
	};
	for (const auto &t : order) {
		uint32_t v = ((uint32_t)final[t[0]] << 16) | ((uint32_t)final[t[1]] << 8) | final[t[2]];
		out = put_base64_bits(out, v, 4);
	}
	out = put_base64_bits(out, final[11], 2);
	*out = '\0';

	/* Do not leave the last intermediate sum on the stack. */
	volatile unsigned char *wipe = final;
	for (size_t i = 0; i < sizeof(final); i++)
		wipe[i] = 0;

	return passwd;
}
