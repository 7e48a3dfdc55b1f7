/* The downloader against servers nobody here wrote: Python's own file
 * server, and small standard-library handlers for what it cannot do
 * (chunked replies, replies without length, Basic authentication,
 * keep-alive, a trickle).  The poller-driven variant runs several
 * downloads in one poller at once.  Under Wine the same tests run the
 * Windows client against the host's peers. */

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#ifdef VANTOREL_TEST_HAVE_LIBCRYPTO
# include <openssl/evp.h>
#endif

#include "base/fdpoll.h"
#include "base/socket.h"
#include "base/tls.h"
#include "client/downloader.h"
#include "client/downloader_async.h"
#include "tests/support/process.h"
#include "tests/support/support.h"

using vantorel_test::PythonPeer;
using vantorel_test::TempDir;
using vantorel_test::str;

namespace {

/* A document with no repeating period that a wrong offset could hide. */
std::string pattern(size_t size, uint32_t seed)
{
	std::string s(size, '\0');
	uint32_t x = seed | 1;
	for (size_t i = 0; i < size; i++) {
		x ^= x << 13;
		x ^= x >> 17;
		x ^= x << 5;
		s[i] = char(x);
	}
	return s;
}

struct Fetched {
	ret_t             result = ret_error;   /* the last step's */
	int               code = 0;
	bool              finished = false;
	std::string       head;
	std::string       body;                 /* kept up to keep_limit */
	unsigned long long size = 0;
	std::string       sha256;
};

/* A digest of a body taken in pieces: SHA-256 from the system's crypto
 * library where the tests have it, else 64-bit FNV-1a, which still tells
 * a lost, doubled or moved piece. */
#ifdef VANTOREL_TEST_HAVE_LIBCRYPTO
class Digest {
public:
	Digest() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
	~Digest() { EVP_MD_CTX_free(ctx_); }
	void add(const char *p, size_t n) { EVP_DigestUpdate(ctx_, p, n); }
	std::string hex()
	{
		unsigned char md[EVP_MAX_MD_SIZE];
		unsigned int  len = 0;
		EVP_DigestFinal_ex(ctx_, md, &len);
		return vantorel_test::to_hex(md, len);
	}
private:
	EVP_MD_CTX *ctx_;
};
#else
class Digest {
public:
	void add(const char *p, size_t n)
	{
		for (size_t i = 0; i < n; i++)
			h_ = (h_ ^ uint64_t(static_cast<unsigned char>(p[i]))) * 0x100000001b3ull;
	}
	std::string hex()
	{
		unsigned char md[8];
		for (int i = 0; i < 8; i++)
			md[i] = static_cast<unsigned char>(h_ >> (56 - 8 * i));
		return vantorel_test::to_hex(md, sizeof(md));
	}
private:
	uint64_t h_ = 0xcbf29ce484222325ull;
};
#endif

std::string digest_of(const std::string &data)
{
	Digest d;
	d.add(data.data(), data.size());
	return d.hex();
}

/* Drives a prepared downloader to the end of its reply, as a plain caller
 * does: the body is taken out of `body` as it arrives. */
Fetched drive(vantorel_downloader_t *d, size_t keep_limit = 1 << 20)
{
	Fetched f;
	Digest digest;
	if (d->socket.socket < 0) {
		EXPECT_EQ(vantorel_downloader_connect(d), ret_ok);
		EXPECT_EQ(vantorel_socket_set_block_timeout(&d->socket, 10000), ret_ok);
	}
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
	ret_t ret = ret_ok;
	while (std::chrono::steady_clock::now() < deadline) {
		ret = vantorel_downloader_step(d, NULL, NULL);
		if (d->body.len > 0) {
			digest.add(d->body.buf, d->body.len);
			if (f.body.size() < keep_limit)
				f.body.append(d->body.buf, d->body.len);
			f.size += d->body.len;
			vantorel_buffer_clean(&d->body);
		}
		if (ret == ret_ok || ret == ret_eagain)
			continue;
		if (ret == ret_eof_have_data && d->body_framing == downloader_body_close)
			continue;
		break;
	}
	f.result   = ret;
	f.code     = int(d->header->response);
	f.finished = vantorel_downloader_finished(d) == ret_ok;
	f.head     = str(d->reply_header);
	f.sha256   = digest.hex();
	return f;
}

struct Downloader {
	vantorel_downloader_t d;
	Downloader() { EXPECT_EQ(vantorel_downloader_init(&d), ret_ok); }
	~Downloader() { vantorel_downloader_mrproper(&d); }
	void set_url(const std::string &url)
	{
		vantorel_test::Buf s(url);
		EXPECT_EQ(vantorel_downloader_set_url(&d, &s), ret_ok);
	}
};

Fetched get(const std::string &url)
{
	Downloader dl;
	dl.set_url(url);
	return drive(&dl.d);
}

class StaticFiles : public testing::Test {
protected:
	static void SetUpTestSuite()
	{
		dir_  = new TempDir();
		big_  = new std::string(pattern(64u << 20, 7));
		dir_->write("empty", "");
		dir_->write("small.txt", "a small file\n");
		dir_->write("odd.bin", pattern(2048 * 3 + 1, 3));
		std::ofstream(dir_->path() + "/big.bin", std::ios::binary).write(big_->data(), std::streamsize(big_->size()));
		peer_ = new PythonPeer({"static", dir_->path()});
	}
	static void TearDownTestSuite()
	{
		delete peer_;
		delete dir_;
		delete big_;
	}
	static TempDir     *dir_;
	static std::string *big_;
	static PythonPeer  *peer_;
};
TempDir     *StaticFiles::dir_;
std::string *StaticFiles::big_;
PythonPeer  *StaticFiles::peer_;

TEST_F(StaticFiles, SmallAndEmptyFiles)
{
	struct { const char *path; std::string body; } cases[] = {
		{"/empty",     ""},
		{"/small.txt", "a small file\n"},
		{"/odd.bin",   pattern(2048 * 3 + 1, 3)},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.path);
		Fetched f = get(peer_->url(c.path));
		EXPECT_EQ(f.result, ret_eof_have_data);
		EXPECT_EQ(f.code, 200);
		EXPECT_TRUE(f.finished);
		EXPECT_EQ(f.body, c.body);
		EXPECT_NE(f.head.find("\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n"), std::string::npos);
	}
}

TEST_F(StaticFiles, LargeFileArrivesIntact)
{
	Fetched f = get(peer_->url("/big.bin"));
	EXPECT_EQ(f.result, ret_eof_have_data);
	EXPECT_EQ(f.size, big_->size());
	EXPECT_EQ(f.sha256, digest_of(*big_));
}

TEST_F(StaticFiles, MissingFileAndDirectoryListing)
{
	Fetched missing = get(peer_->url("/no-such-file"));
	EXPECT_EQ(missing.result, ret_eof_have_data);
	EXPECT_EQ(missing.code, 404);

	Fetched listing = get(peer_->url("/"));
	EXPECT_EQ(listing.code, 200);
	EXPECT_TRUE(listing.finished);
	for (const char *name : {"small.txt", "big.bin", "empty"})
		EXPECT_NE(listing.body.find(name), std::string::npos) << name;
}

class Custom : public testing::Test {
protected:
	static void SetUpTestSuite() { peer_ = new PythonPeer({"custom"}); }
	static void TearDownTestSuite() { delete peer_; }
	static PythonPeer *peer_;
};
PythonPeer *Custom::peer_;

std::string chunked_expected(const std::vector<int> &sizes)
{
	std::string s;
	for (size_t i = 0; i < sizes.size(); i++)
		for (int j = 0; j < sizes[i]; j++)
			s += char((int(i) + j) % 251);
	return s;
}

TEST_F(Custom, ChunkedReplyIsDecoded)
{
	Fetched f = get(peer_->url("/chunked?sizes=1,4096,70000,3"));
	EXPECT_EQ(f.result, ret_eof_have_data);
	EXPECT_TRUE(f.finished);
	EXPECT_EQ(f.body, chunked_expected({1, 4096, 70000, 3}));
	EXPECT_EQ(f.head.find("X-Checksum"), std::string::npos);  /* trailers are dropped */
}

TEST_F(Custom, MalformedChunkSizeIsAnError)
{
	for (const char *size : {"zz", "4g", "-1"}) {
		SCOPED_TRACE(size);
		Fetched f = get(peer_->url(std::string("/chunked-bad?size=") + size));
		EXPECT_EQ(f.result, ret_error);
		EXPECT_EQ(f.body, "abcd");
	}
}

TEST_F(Custom, ReplyWithoutLengthEndsWithTheConnection)
{
	Fetched f = get(peer_->url("/nolength?n=10000"));
	EXPECT_EQ(f.result, ret_eof);
	EXPECT_TRUE(f.finished);
	EXPECT_EQ(f.body, std::string(10000, 'x'));

	Fetched cut = get(peer_->url("/cut"));
	EXPECT_EQ(cut.result, ret_eof);
	EXPECT_FALSE(cut.finished);
	EXPECT_EQ(cut.size, 100u);
}

TEST_F(Custom, BasicCredentials)
{
	struct { const char *user; const char *password; int code; } cases[] = {
		{"alice", "s3cr:et", 200},
		{"alice", "wrong",   401},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.password);
		Downloader dl;
		dl.set_url(peer_->url("/auth"));
		vantorel_buffer_t u = VANTOREL_BUF_INIT, p = VANTOREL_BUF_INIT;
		vantorel_buffer_add(&u, c.user, strlen(c.user));
		vantorel_buffer_add(&p, c.password, strlen(c.password));
		vantorel_downloader_set_auth(&dl.d, &u, &p);
		vantorel_buffer_mrproper(&u);
		vantorel_buffer_mrproper(&p);
		Fetched f = drive(&dl.d);
		EXPECT_EQ(f.code, c.code);
		EXPECT_EQ(f.result, ret_eof_have_data);
	}

	/* Credentials in the URL work the same; only the first colon splits. */
	Fetched f = get("http://alice:s3cr:et@127.0.0.1:" + std::to_string(peer_->port()) + "/auth");
	EXPECT_EQ(f.code, 200);
	EXPECT_EQ(f.body, "welcome alice");
}

TEST_F(Custom, KeepAliveReuseAcrossReplyKinds)
{
	Downloader dl;
	const char *paths[] = {"/length?n=300", "/chunked?sizes=10,20", "/empty", "/length?n=5"};
	int fd = -1;
	for (size_t i = 0; i < 4; i++) {
		SCOPED_TRACE(paths[i]);
		if (i > 0) {
			ASSERT_EQ(vantorel_downloader_reuse(&dl.d), ret_ok);
		}
		dl.set_url(peer_->url(paths[i]));
		Fetched f = drive(&dl.d);
		EXPECT_EQ(f.result, ret_eof_have_data);
		EXPECT_TRUE(f.finished);
		if (fd < 0)
			fd = dl.d.socket.socket;
		EXPECT_EQ(dl.d.socket.socket, fd);   /* the same connection throughout */
		if (i == 3) {
			EXPECT_EQ(f.body.size(), 5u);
			/* The handler counts the requests on its connection. */
			EXPECT_NE(f.head.find("\r\nX-Requests: 4\r\n"), std::string::npos) << f.head;
		}
		if (i == 1) {
			EXPECT_EQ(f.body, chunked_expected({10, 20}));
		}
	}
}

TEST_F(Custom, TrickleArrivesWhole)
{
	Fetched f = get(peer_->url("/slow?pieces=8&pause=0.02"));
	EXPECT_EQ(f.result, ret_eof_have_data);
	std::string expected;
	for (int i = 0; i < 8; i++) {
		char line[16];
		snprintf(line, sizeof(line), "%09d\n", i);
		expected += line;
	}
	EXPECT_EQ(f.body, expected);
}

/* The counters of a reply beyond 4 GiB, met at the boundary itself: the
 * peer announces 4,295,000,000 bytes and sends only the last million,
 * and the downloader is told the rest was counted already.  The 64-bit
 * counters reach the whole length and end the reply there; the 32-bit
 * ones stop at their largest value. */
TEST_F(Custom, CountersCrossTheFourGiBBoundary)
{
	const cullong_t length = 4295000000ull;
	const cullong_t sent   = 1000000;
	{
		Downloader dl;
		dl.set_url(peer_->url("/huge?n=" + std::to_string(length) + "&skip=" + std::to_string(length - sent)));
		ASSERT_EQ(vantorel_downloader_connect(&dl.d), ret_ok);
		ASSERT_EQ(vantorel_socket_set_block_timeout(&dl.d.socket, 10000), ret_ok);
		size_t with_head = 0;
		for (int i = 0; i < 1000 && vantorel_downloader_headers_available(&dl.d) != ret_ok; i++) {
			ret_t ret = vantorel_downloader_step(&dl.d, NULL, NULL);
			ASSERT_TRUE(ret == ret_ok || ret == ret_eagain || ret == ret_eof_have_data) << ret;
		}
		ASSERT_EQ(vantorel_downloader_headers_available(&dl.d), ret_ok);
		with_head = dl.d.body.len;
		vantorel_buffer_clean(&dl.d.body);
		dl.d.body_received += length - sent;

		Fetched f = drive(&dl.d);
		EXPECT_EQ(f.result, ret_eof_have_data);
		EXPECT_TRUE(f.finished);
		EXPECT_EQ(f.size + with_head, sent);
		cullong_t content_length = 0, received = 0;
		EXPECT_EQ(vantorel_downloader_get_lengths(&dl.d, &content_length, &received), ret_ok);
		EXPECT_EQ(content_length, length);
		EXPECT_EQ(received, length);
		EXPECT_EQ(dl.d.content_length, UINT32_MAX);
		EXPECT_EQ(dl.d.info.body_recv, UINT32_MAX);
	}
	/* The downloader has hung up: the peer saw its last byte taken. */
	EXPECT_EQ(get(peer_->url("/huge-result")).body, "read to the end");
}

TEST_F(Custom, UserInformationOnlyInTheAuthority)
{
	/* An '@' in the query must neither move the host nor send credentials. */
	Fetched f = get(peer_->url("/request?x=a@evil"));
	EXPECT_EQ(f.code, 200);
	EXPECT_NE(f.body.find("\"line\": \"GET /request?x=a@evil HTTP/1.1\""), std::string::npos) << f.body;
	EXPECT_EQ(f.body.find("Authorization"), std::string::npos);
}

TEST_F(Custom, SeveralAsyncDownloadsInOnePoller)
{
	vantorel_fdpoll_t *poll = nullptr;
	ASSERT_EQ(vantorel_fdpoll_best_new(&poll, 1024, 64), ret_ok);

	struct Job {
		std::string path;
		std::string expected;
		vantorel_downloader_async_t *a = nullptr;
		std::string body;
		ret_t last = ret_ok;
		bool done = false;
	};
	std::string slow;
	for (int i = 0; i < 6; i++) {
		char line[16];
		snprintf(line, sizeof(line), "%09d\n", i);
		slow += line;
	}
	std::vector<Job> jobs = {
		{"/slow?pieces=6&pause=0.03", slow, nullptr, "", ret_ok, false},
		{"/chunked?sizes=100,5000,3", chunked_expected({100, 5000, 3}), nullptr, "", ret_ok, false},
		{"/length?n=200000", "", nullptr, "", ret_ok, false},
		{"/nolength?n=5000", std::string(5000, 'x'), nullptr, "", ret_ok, false},
	};
	for (int i = 0; i < 200000; i++)
		jobs[2].expected += char((i * 7 + 3) % 256);

	for (Job &j : jobs) {
		ASSERT_EQ(vantorel_downloader_async_new(&j.a), ret_ok);
		ASSERT_EQ(vantorel_downloader_async_set_fdpoll(j.a, poll), ret_ok);
		vantorel_buffer_t s = VANTOREL_BUF_INIT;
		std::string url = peer_->url(j.path);
		vantorel_buffer_add(&s, url.data(), url.size());
		ASSERT_EQ(vantorel_downloader_set_url(&j.a->downloader, &s), ret_ok);
		vantorel_buffer_mrproper(&s);
		ASSERT_EQ(vantorel_downloader_async_connect(j.a), ret_ok);
		EXPECT_EQ(j.a->fd_added, j.a->downloader.socket.socket);
	}
	EXPECT_EQ(poll->npollfds, 4);

	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
	size_t remaining = jobs.size();
	bool interleaved = false;
	while (remaining > 0 && std::chrono::steady_clock::now() < deadline) {
		for (Job &j : jobs) {
			if (j.done)
				continue;
			j.last = vantorel_downloader_async_step(j.a);
			vantorel_downloader_t *d = &j.a->downloader;
			j.body.append(d->body.buf ? d->body.buf : "", d->body.len);
			vantorel_buffer_clean(&d->body);
			if (j.last == ret_ok || j.last == ret_eagain ||
			    (j.last == ret_eof_have_data && d->body_framing == downloader_body_close))
				continue;
			j.done = true;
			remaining--;
			/* The slow one is still going when the quick ones are done. */
			if (&j != &jobs[0] && !jobs[0].done)
				interleaved = true;
		}
	}
	EXPECT_EQ(remaining, 0u);
	EXPECT_TRUE(interleaved);
	for (Job &j : jobs) {
		SCOPED_TRACE(j.path);
		EXPECT_EQ(j.last, j.path.rfind("/nolength", 0) == 0 ? ret_eof : ret_eof_have_data);
		EXPECT_EQ(j.body, j.expected);
		EXPECT_EQ(vantorel_downloader_finished(&j.a->downloader), ret_ok);
		vantorel_downloader_async_free(j.a);
	}
	EXPECT_EQ(poll->npollfds, 0);
	vantorel_fdpoll_free(poll);
}

/* https through the downloader's own connect, against Python's ssl: the
 * certificate is verified against the CA file given, and refused by the
 * default trust store, which has never seen it. */
class TlsPeer : public testing::Test {
protected:
	static void SetUpTestSuite()
	{
		if (vantorel_tls_available())
			peer_ = new PythonPeer({"tls"});
	}
	static void TearDownTestSuite() { delete peer_; }
	void SetUp() override
	{
		if (peer_ == nullptr)
			GTEST_SKIP() << "no TLS in this build";
	}
	std::string url(const std::string &path) const
	{
		return "https://127.0.0.1:" + std::to_string(peer_->port()) + path;
	}
	static PythonPeer *peer_;
};
PythonPeer *TlsPeer::peer_;

TEST_F(TlsPeer, VerifiedAgainstTheGivenCaAndRefusedWithoutIt)
{
	std::string pem;
	{
		Downloader dl;
		dl.set_url(url("/certificate"));
		ASSERT_EQ(vantorel_downloader_set_tls(&dl.d, NULL, false), ret_ok);
		Fetched f = drive(&dl.d);
		ASSERT_EQ(f.result, ret_eof_have_data);
		pem = f.body;
	}
	ASSERT_NE(pem.find("BEGIN CERTIFICATE"), std::string::npos) << pem;
	TempDir           dir;
	const std::string ca = dir.write("ca.pem", pem);
	{
		/* Records of 16 KiB read 2 KiB at a time: what the session holds
		 * is read without waiting for the socket. */
		Downloader dl;
		dl.set_url(url("/chunked?sizes=1,4096,70000,3"));
		ASSERT_EQ(vantorel_downloader_set_tls(&dl.d, ca.c_str(), true), ret_ok);
		Fetched f = drive(&dl.d);
		EXPECT_EQ(f.result, ret_eof_have_data);
		EXPECT_EQ(f.body, chunked_expected({1, 4096, 70000, 3}));
	}
	{
		Downloader dl;
		dl.set_url(url("/certificate"));
		EXPECT_EQ(vantorel_downloader_connect(&dl.d), ret_error);
		vantorel_test::Buf why;
		EXPECT_EQ(vantorel_socket_tls_failure(&dl.d.socket, &why), ret_deny);
		EXPECT_NE(why.s().find("certificate"), std::string::npos) << why.s();
	}
}

} // namespace

