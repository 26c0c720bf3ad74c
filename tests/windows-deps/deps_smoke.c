/* Calls each third-party library of the Windows build, and Windows' own
 * SHA-256 (CNG), once through the paths the program takes: a broken cross
 * build of a library shows here by name rather than deep inside a test.
 * Built and run under wine by scripts/windows-deps.sh --check, which also
 * passes the address of a local HTTPS server and two CA files:
 *   deps_smoke.exe [URL SERVER_CA OTHER_CA] */
/* curl.h brings winsock2.h, which must come before windows.h. */
#include <winsock2.h>
#include <windows.h>
#include <bcrypt.h>

#include <fcntl.h>
#include <io.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <archive.h>
#include <archive_entry.h>
#include <brotli/decode.h>
#include <curl/curl.h>
#include <plist/plist.h>
#include <sodium.h>

/* Tallies shared by every check call; main prints both and turns failures into the exit status. */
static int failures;
static int passes;

/* Prints one result line, with the status word padded to four characters so the descriptions line
   up, then counts it as a pass or a failure; the description takes printf-style arguments. */
static void check(int ok, const char* what, ...) {
    va_list args;
    va_start(args, what);
    printf("%s ", ok ? "ok  " : "FAIL");
    vprintf(what, args);
    printf("\n");
    va_end(args);
    if (ok)
        ++passes;
    else
        ++failures;
}

/* Writes two lowercase hex digits per byte plus a terminating NUL, so out must hold 2 * len + 1
   characters; a byte 0xab becomes "ab", high nibble first. */
static void to_hex(const unsigned char* bytes, size_t len, char* out) {
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < len; ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 15];
    }
    out[2 * len] = '\0';
}

/* --- SHA-256 through CNG, one-shot and in pieces ------------------------- */

static int sha256_oneshot(const char* text, char hex[65]) {
    BCRYPT_ALG_HANDLE alg = NULL;
    unsigned char digest[32];
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, NULL, 0)))
        return 0;
    /* With no hash object and a NULL buffer, BCryptHash hashes the text in one call; the provider
       is closed before the status is checked, so it is released on both paths. */
    NTSTATUS status = BCryptHash(alg, NULL, 0, (PUCHAR)text, (ULONG)strlen(text), digest, sizeof digest);
    BCryptCloseAlgorithmProvider(alg, 0);
    if (!BCRYPT_SUCCESS(status))
        return 0;
    to_hex(digest, sizeof digest, hex);
    return 1;
}

/* Feeds the text in pieces of `piece` bytes, as a streaming file digest does. */
static int sha256_pieces(const char* text, size_t piece, char hex[65]) {
    BCRYPT_ALG_HANDLE alg = NULL;
    BCRYPT_HASH_HANDLE hash = NULL;
    unsigned char digest[32];
    int ok = 0;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, NULL, 0)))
        return 0;
    /* From here ok tracks the whole chain; if creating the hash fails, ok stays 0 and only the
       provider is closed. */
    if (BCRYPT_SUCCESS(BCryptCreateHash(alg, &hash, NULL, 0, NULL, 0, 0))) {
        size_t len = strlen(text);
        ok = 1;
        /* The empty text makes no BCryptHashData call at all, so finishing an untouched hash is
           tested too; any failing piece stops the loop. */
        for (size_t at = 0; ok && at < len; at += piece) {
            /* The last piece is the remainder: the 56-character case gives eight full pieces of 7,
               while "abc" gives a single piece of 3. */
            size_t n = len - at < piece ? len - at : piece;
            ok = BCRYPT_SUCCESS(BCryptHashData(hash, (PUCHAR)text + at, (ULONG)n, 0));
        }
        /* The hash is only finished when every piece was accepted, and it is destroyed whether or
           not finishing succeeded. */
        ok = ok && BCRYPT_SUCCESS(BCryptFinishHash(hash, digest, sizeof digest, 0));
        BCryptDestroyHash(hash);
    }
    BCryptCloseAlgorithmProvider(alg, 0);
    if (ok)
        to_hex(digest, sizeof digest, hex);
    return ok;
}

/* Each text is hashed both ways and compared against the same expected digest, so the one-shot and
   streamed paths must agree byte for byte. */
static void check_sha256(void) {
    static const struct {
        const char* text;
        const char* digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        char hex[65] = "";
        check(sha256_oneshot(cases[i].text, hex) && strcmp(hex, cases[i].digest) == 0,
              "CNG SHA-256 of \"%s\" at once: %s", cases[i].text, hex);
        /* Clears the buffer so a failing streamed hash prints an empty digest rather than the
           one-shot result. */
        hex[0] = '\0';
        check(sha256_pieces(cases[i].text, 7, hex) && strcmp(hex, cases[i].digest) == 0,
              "CNG SHA-256 of \"%s\" in pieces: %s", cases[i].text, hex);
    }
}

/* --- libcurl ----------------------------------------------------------------- */

static void check_curl(void) {
    /* This first init pairs with the global cleanup at the end of the function; check_https does
       its own init and cleanup. */
    check(curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK, "curl_global_init");
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    /* The TLS backend is expected to be Schannel, so HTTPS goes through Windows' own certificate
       handling; a missing backend prints "(none)". */
    check(info->ssl_version && strstr(info->ssl_version, "Schannel"), "libcurl %s TLS through %s", info->version,
          info->ssl_version ? info->ssl_version : "(none)");
    check((info->features & CURL_VERSION_LIBZ) && info->libz_version, "libcurl with zlib %s",
          info->libz_version ? info->libz_version : "(none)");
    /* Names are resolved on a thread of curl's own, so that a transfer's time
     * limits hold while a name is looked up (a blocking resolver holds the
     * whole transfer up to the system's own limit). */
    check((info->features & CURL_VERSION_ASYNCHDNS) != 0, "libcurl resolves names asynchronously");
    int http = 0, https = 0, others = 0;
    /* The protocol list ends with a NULL entry; any protocol other than http and https counts
       against the check. */
    for (const char* const* p = info->protocols; *p; ++p) {
        if (strcmp(*p, "http") == 0)
            http = 1;
        else if (strcmp(*p, "https") == 0)
            https = 1;
        else
            ++others;
    }
    check(http && https && others == 0, "libcurl speaks HTTP and HTTPS only");

    CURLU* url = curl_url();
    char* text = NULL;
    /* Expects the scheme lowercased, the host's case kept and "a/.." removed, so the path
       "/a/../b" becomes "/b"; text stays NULL if any step fails. */
    int ok = url && curl_url_set(url, CURLUPART_URL, "HTTPS://Example.invalid/a/../b?q", 0) == CURLUE_OK &&
             curl_url_get(url, CURLUPART_URL, &text, 0) == CURLUE_OK &&
             strcmp(text, "https://Example.invalid/b?q") == 0;
    check(ok, "curl_url normalises a URL: %s", text ? text : "(none)");
    curl_free(text);
    curl_url_cleanup(url);

    /* A connection refused on loopback goes through Winsock and back as an
     * error, not a hang or a crash. */
    CURL* easy = curl_easy_init();
    /* Starts empty so the message printed is blank if curl writes no error text. */
    char error[CURL_ERROR_SIZE] = "";
    check(easy != NULL, "curl_easy_init");
    if (easy) {
        /* The check verifies that this build accepts the string form of the protocol restriction. */
        check(curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK, "CURLOPT_PROTOCOLS_STR https");
        /* Port 1 on loopback is expected to have no listener, so the connection is refused at once
           and the five-second limit is only a fallback. */
        curl_easy_setopt(easy, CURLOPT_URL, "https://127.0.0.1:1/");
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error);
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        CURLcode code = curl_easy_perform(easy);
        check(code == CURLE_COULDNT_CONNECT, "refused connection reported: %s", error);
        curl_easy_cleanup(easy);
    }
    curl_global_cleanup();
}

/* Write callback that appends to the 256-byte buffer passed as user data, keeping it
   NUL-terminated; it depends on the buffer starting empty. */
static size_t collect(char* data, size_t size, size_t count, void* user) {
    char* got = user;
    size_t have = strlen(got), n = size * count;
    /* Returning fewer bytes than offered makes curl abort the transfer, so a body of 256 bytes or
       more fails instead of overflowing. */
    if (have + n >= 256)
        return 0;
    memcpy(got + have, data, n);
    got[have + n] = '\0';
    return n;
}

/* One GET over TLS through Schannel; returns curl's result. */
/* `got` holds 256 bytes, `error` CURL_ERROR_SIZE. */
static CURLcode https_get(const char* url, const char* ca_file, long* status, char* got, char* error) {
    /* Each call uses a fresh handle, so the second request in check_https reuses no connection or
       TLS session from the first. */
    CURL* easy = curl_easy_init();
    if (!easy)
        return CURLE_FAILED_INIT;
    /* Both buffers are emptied first: collect measures got with strlen, and callers inspect both
       after a failed transfer. */
    got[0] = '\0';
    error[0] = '\0';
    curl_easy_setopt(easy, CURLOPT_URL, url);
    curl_easy_setopt(easy, CURLOPT_CAINFO, ca_file);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, got);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 30000L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    CURLcode code = curl_easy_perform(easy);
    *status = 0;
    /* The status is zeroed first so that it reads 0 when no response arrived or the query fails. */
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, status);
    curl_easy_cleanup(easy);
    return code;
}

/* Needs a server that answers with the exact body below and is certified by server_ca; other_ca
   must not verify that server. */
static void check_https(const char* url, const char* server_ca, const char* other_ca) {
    char got[256], error[CURL_ERROR_SIZE];
    long status;
    curl_global_init(CURL_GLOBAL_ALL);
    CURLcode code = https_get(url, server_ca, &status, got, error);
    /* A pass needs the transfer, the 200 status and the exact body, newline included; the printed
       code and error text explain a failure. */
    check(code == CURLE_OK && status == 200 && strcmp(got, "windows-deps over tls\n") == 0,
          "HTTPS GET with the server's CA: %d, %ld %s", (int)code, status, error);
    /* With the wrong CA the handshake must fail verification, and got must stay empty to show no
       body arrived. */
    code = https_get(url, other_ca, &status, got, error);
    check(code == CURLE_PEER_FAILED_VERIFICATION && got[0] == '\0',
          "HTTPS GET with another CA is refused: %d %s", (int)code, error);
    curl_global_cleanup();
}

/* --- libarchive ---------------------------------------------------------------- */

/* Writes one entry "dir/file.txt" holding `body` as a zip (deflate) or a
 * tar.gz into `buf`; returns the archive's size or 0. */
static size_t write_archive(int zip, const char* body, char* buf, size_t cap) {
    struct archive* a = archive_write_new();
    size_t used = 0;
    /* Selects zip with the deflate method, or a restricted pax tar wrapped in a gzip filter,
       giving the tar.gz case. */
    int ok = zip ? archive_write_set_format_zip(a) == ARCHIVE_OK &&
                       archive_write_set_options(a, "zip:compression=deflate") == ARCHIVE_OK
                 : archive_write_set_format_pax_restricted(a) == ARCHIVE_OK &&
                       archive_write_add_filter_gzip(a) == ARCHIVE_OK;
    /* libarchive writes into buf and updates used as it goes, which becomes the returned size. */
    ok = ok && archive_write_open_memory(a, buf, cap, &used) == ARCHIVE_OK;
    if (ok) {
        struct archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, "dir/file.txt");
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, 0644);
        /* The size must be set in the header before any data is written, and it must match the
           body length written next. */
        archive_entry_set_size(entry, (la_int64_t)strlen(body));
        ok = archive_write_header(a, entry) == ARCHIVE_OK &&
             archive_write_data(a, body, strlen(body)) == (la_ssize_t)strlen(body);
        archive_entry_free(entry);
    }
    /* Close runs before ok is tested, so the archive is always closed and flushed, even after an
       earlier failure. */
    ok = archive_write_close(a) == ARCHIVE_OK && ok;
    archive_write_free(a);
    return ok ? used : 0;
}

/* Reads the single entry back from an open reader; 1 when name and body match. */
static int read_entry(struct archive* a, const char* body) {
    struct archive_entry* entry;
    /* Static, so 8 KB does not sit on the stack; one byte is held back, so a body longer than 8191
       bytes cannot match. */
    static char got[8192];
    /* The entry must be named "dir/file.txt", and after its body the next header must be end of
       archive, so a stray second entry fails. */
    if (archive_read_next_header(a, &entry) != ARCHIVE_OK || strcmp(archive_entry_pathname(entry), "dir/file.txt"))
        return 0;
    la_ssize_t n = archive_read_data(a, got, sizeof got - 1);
    return n == (la_ssize_t)strlen(body) && memcmp(got, body, (size_t)n) == 0 &&
           archive_read_next_header(a, &entry) == ARCHIVE_EOF;
}

/* Both test archives are read by one reader setup; the seekable zip reader needs input it can seek
   in, which memory and a regular file both provide. */
static struct archive* new_reader(void) {
    struct archive* a = archive_read_new();
    archive_read_support_format_zip_seekable(a);
    archive_read_support_format_tar(a);
    archive_read_support_filter_gzip(a);
    return a;
}

static void check_archive(void) {
    /* Static to keep 64 KB off the stack; both archives are written into it in turn. */
    static char buf[65536];
    char body[4096];
    /* Fills 4095 bytes with a repeating 14-character pattern and leaves the last byte as the
       terminator. */
    for (size_t i = 0; i + 1 < sizeof body; ++i)
        body[i] = "plugin bundle "[i % 14];
    body[sizeof body - 1] = '\0';
    /* The zlib version libarchive reports must contain a dot, which fails when it reports none. */
    check(strstr(archive_zlib_version() ? archive_zlib_version() : "", ".") != NULL, "%s with zlib %s",
          archive_version_string(), archive_zlib_version() ? archive_zlib_version() : "(none)");

    size_t size = write_archive(0, body, buf, sizeof buf);
    /* The archive must come out smaller than the repetitive body, which proves the compressor
       actually ran. */
    check(size > 0 && size < strlen(body), "tar.gz written, %zu bytes for %zu", size, strlen(body));
    struct archive* a = new_reader();
    int ok = archive_read_open_memory(a, buf, size) == ARCHIVE_OK && read_entry(a, body) &&
             archive_filter_code(a, 0) == ARCHIVE_FILTER_GZIP;
    archive_read_free(a);
    check(ok, "tar.gz read back through the gzip filter");

    size = write_archive(1, body, buf, sizeof buf);
    check(size > 0 && size < strlen(body), "deflated zip written, %zu bytes for %zu", size, strlen(body));

    /* The zip from a file descriptor, as the program opens packages. */
    char dir[MAX_PATH], path[MAX_PATH];
    /* GetTempFileNameA with 0 as the unique number creates an empty file under a new name; fopen
       with "wb" then truncates and fills it. */
    ok = GetTempPathA(sizeof dir, dir) && GetTempFileNameA(dir, "qsp", 0, path);
    FILE* f = ok ? fopen(path, "wb") : NULL;
    ok = f && fwrite(buf, 1, size, f) == size;
    if (f)
        ok = fclose(f) == 0 && ok;
    /* _O_BINARY stops text-mode translation from altering the archive's bytes. */
    int fd = ok ? _open(path, _O_RDONLY | _O_BINARY) : -1;
    a = new_reader();
    /* Reads through the descriptor in 10240-byte blocks; the reader is freed before the descriptor
       is closed. */
    ok = fd >= 0 && archive_read_open_fd(a, fd, 10240) == ARCHIVE_OK && read_entry(a, body);
    archive_read_free(a);
    if (fd >= 0)
        _close(fd);
    /* The temporary file is deleted on every path, including when writing or reading failed. */
    DeleteFileA(path);
    check(ok, "zip read back from a file descriptor");
}

/* --- libsodium ---------------------------------------------------------------------- */

static void check_sodium(void) {
    /* sodium_init returns 1 when already initialised and -1 on failure, so any result of zero or
       more passes. */
    check(sodium_init() >= 0, "sodium_init (libsodium %s)", sodium_version_string());

    unsigned char hash[crypto_generichash_BYTES_MAX];
    char hex[2 * sizeof hash + 1];
    /* An unkeyed generic hash at its maximum output length, compared with the expected hex below. */
    crypto_generichash(hash, sizeof hash, (const unsigned char*)"abc", 3, NULL, 0);
    to_hex(hash, sizeof hash, hex);
    check(strcmp(hex,
                 "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
                 "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923") == 0,
          "BLAKE2b-512 of \"abc\"");

    unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES], sig[crypto_sign_BYTES];
    /* sizeof counts the terminating NUL, so ten bytes are signed and verified. */
    unsigned char message[] = "installer";
    /* A fresh random key pair each run, so only verification is checked, never a fixed signature. */
    crypto_sign_keypair(pk, sk);
    crypto_sign_detached(sig, NULL, message, sizeof message, sk);
    check(crypto_sign_verify_detached(sig, message, sizeof message, pk) == 0, "Ed25519 signature verifies");
    /* Flipping the low bit of the first byte must make the unchanged signature fail. */
    message[0] ^= 1;
    check(crypto_sign_verify_detached(sig, message, sizeof message, pk) != 0, "altered message is refused");
}

/* --- libplist ------------------------------------------------------------------------ */

static int bundle_id_is(plist_t root, const char* want) {
    char* got = NULL;
    /* A NULL root or one that is not a dictionary yields no node, so a failed parse simply reads
       as a mismatch. */
    plist_t node = root && plist_get_node_type(root) == PLIST_DICT ? plist_dict_get_item(root, "CFBundleIdentifier")
                                                                   : NULL;
    if (node && plist_get_node_type(node) == PLIST_STRING)
        plist_get_string_val(node, &got);
    int same = got && strcmp(got, want) == 0;
    free(got);
    return same;
}

static void check_plist(void) {
    static const char xml[] =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\"><dict>\n"
        "  <key>CFBundleIdentifier</key><string>com.example.gr\xc3\xbcn</string>\n"
        "  <key>CFBundleVersion</key><string>1.2.3</string>\n"
        "</dict></plist>\n";
    plist_t root = NULL;
    /* root stays NULL if parsing fails; every later step then passes NULL and the checks fail
       instead of crashing. */
    plist_from_xml(xml, (uint32_t)strlen(xml), &root);
    check(bundle_id_is(root, "com.example.gr\xc3\xbcn"), "plist_from_xml reads the bundle identifier");

    char* bin = NULL;
    uint32_t bin_len = 0;
    plist_t again = NULL;
    /* Converts to binary only when the XML parsed; bin is then parsed back into a separate tree. */
    if (root)
        plist_to_bin(root, &bin, &bin_len);
    if (bin)
        plist_from_bin(bin, bin_len, &again);
    /* bin_len is tested first, so memcmp never sees a NULL or short buffer. */
    check(bin_len > 8 && memcmp(bin, "bplist00", 8) == 0 && bundle_id_is(again, "com.example.gr\xc3\xbcn"),
          "binary plist round trip");
    free(bin);
    plist_free(again);
    plist_free(root);

    plist_t broken = NULL;
    /* 25 is the exact length of the literal, which stops inside the dictionary without closing it. */
    plist_from_xml("<plist><dict><key>a</key>", 25, &broken);
    check(broken == NULL, "truncated XML plist is refused");
    plist_free(broken);
}

/* --- Brotli: the page files' decoder ------------------------------------- */

static void check_brotli(void) {
    /* Compressed at quality 11 by the build machine's encoder. */
    static const unsigned char packed[] = {
        0x1b, 0x6b, 0x00, 0x80, 0x1d, 0x07, 0x6e, 0xac, 0xcc, 0x5b, 0xde, 0xb5, 0x82, 0x22, 0xaa, 0x85, 0xa6,
        0xc8, 0xca, 0xe8, 0xc9, 0xba, 0x92, 0x1e, 0x92, 0x75, 0xad, 0xd9, 0x08, 0x36, 0xd8, 0x0c, 0xd8, 0x80,
        0x03, 0x87, 0x2c, 0x0c, 0x10, 0xb6, 0x5b, 0x34, 0x72, 0xdd, 0xdc, 0x3f, 0x0b, 0x6a, 0x1b, 0xbd, 0xe8,
        0x9c, 0xc0, 0x20, 0x6c, 0xca, 0x01, 0xad, 0x34, 0xd6, 0xd9, 0xb9, 0x0c, 0x06, 0x2d, 0x01};
    static const char text[] =
        "Quelm Sadrin Plugins: page files decoded with Brotli. "
        "Quelm Sadrin Plugins: page files decoded with Brotli.\n";
    /* Must be large enough for the whole decoded text, so both decodes finish in one output
       buffer. */
    char out[256];
    size_t out_size = sizeof out;
    /* On entry out_size is the buffer's capacity; on return it is the decoded length checked
       below. */
    BrotliDecoderResult r = BrotliDecoderDecompress(sizeof packed, packed, &out_size, (uint8_t*)out);
    check(r == BROTLI_DECODER_RESULT_SUCCESS && out_size == strlen(text) && memcmp(out, text, out_size) == 0,
          "Brotli %u.%u.%u decodes a stream", BrotliDecoderVersion() >> 24, (BrotliDecoderVersion() >> 12) & 0xfff,
          BrotliDecoderVersion() & 0xfff);

    /* Streamed in two pieces, the first one short of the end. */
    BrotliDecoderState* state = BrotliDecoderCreateInstance(NULL, NULL, NULL);
    /* The first call gets all but the last five bytes and must stop asking for more input. */
    size_t avail_in = sizeof packed - 5, avail_out = sizeof out;
    const uint8_t* next_in = packed;
    uint8_t* next_out = (uint8_t*)out;
    /* The decoder advances next_in and next_out itself, so the second call continues exactly where
       this one stopped. */
    r = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, NULL);
    int wants_more = r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
    /* The five remaining bytes complete the stream; the output already in out is kept and
       avail_out keeps counting down. */
    avail_in = 5;
    r = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, NULL);
    check(wants_more && r == BROTLI_DECODER_RESULT_SUCCESS && sizeof out - avail_out == strlen(text),
          "Brotli decodes a stream given in pieces");
    BrotliDecoderDestroyInstance(state);

    /* A copy, since packed is const and the first check used it unchanged. */
    unsigned char broken[sizeof packed];
    memcpy(broken, packed, sizeof packed);
    /* Overwriting the first byte must make the one-shot decoder report an error rather than return
       output. */
    broken[0] = 0xff;
    out_size = sizeof out;
    r = BrotliDecoderDecompress(sizeof broken, broken, &out_size, (uint8_t*)out);
    check(r == BROTLI_DECODER_RESULT_ERROR, "Brotli refuses a corrupt stream");
}

/* HTTPS runs only when all three arguments are given; the other checks run in a fixed order
   regardless of earlier failures. */
int main(int argc, char** argv) {
    check_sha256();
    check_curl();
    if (argc == 4)
        check_https(argv[1], argv[2], argv[3]);
    check_archive();
    check_sodium();
    check_plist();
    check_brotli();
    printf("deps_smoke: %d passed, %d failed\n", passes, failures);
    /* Any single failure gives exit status 1, which the calling script sees. */
    return failures ? 1 : 0;
}
