#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "package_download.h"
#include "product_config.h"
#include "retry_after.h"
#include "temp_dir.h"
#include "update_files.h"

namespace fs = std::filesystem;

namespace {

// Sun, 03 Jan 2027 00:00:00 GMT
constexpr std::time_t kNow = 1798934400;

}  // namespace

TEST(RetryAfter, SecondsOrADateBoundedToADay) {
    const struct {
        const char* value;
        bool read;
        uint32_t seconds;
    } cases[] = {
        {"120", true, 120},
        {"0", true, 0},
        {"86400", true, 86400},
        {"86401", true, 86400},
        {"99999999999999999999999", true, 86400},
        {"Sun, 03 Jan 2027 00:10:00 GMT", true, 600},
        {"Mon, 04 Jan 2027 00:00:00 GMT", true, 86400},
        {"Fri, 01 Jan 2100 00:00:00 GMT", true, 86400},
        {"Sat, 02 Jan 2027 23:00:00 GMT", true, 0},
        {"Sunday, 03-Jan-27 00:10:00 GMT", false, 0},
        {"Sun, 03 Jan 2027 00:10:00 UTC", false, 0},
        {"Sun, 03 Foo 2027 00:10:00 GMT", false, 0},
        {"-5", false, 0},
        {"12 s", false, 0},
        {"", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        uint32_t seconds = 7;
        EXPECT_EQ(parseRetryAfter(c.value, kNow, seconds), c.read);
        if (c.read) {
            EXPECT_EQ(seconds, c.seconds);
        }
    }
    std::time_t when = 0;
    ASSERT_TRUE(parseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT", when));
    EXPECT_EQ(when, 784111777);
}

TEST(DownloadReply, TheLastReplysFieldsInTheirExactFormOnly) {
    {
        const DownloadReply reply = readDownloadReply(
            "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 206 Partial Content\r\ncontent-range: bytes 100-999/1000\r\n"
            "Content-Length: 900\r\nETag: \"v1-abc\"\r\nLast-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n",
            kNow);
        EXPECT_EQ(reply.status, 206);
        ASSERT_TRUE(reply.hasRange);
        EXPECT_EQ(reply.first, 100u);
        EXPECT_EQ(reply.last, 999u);
        EXPECT_EQ(reply.total, 1000u);
        EXPECT_TRUE(reply.hasLength);
        EXPECT_EQ(reply.length, 900u);
        EXPECT_EQ(reply.etag, "\"v1-abc\"");
        EXPECT_EQ(reply.lastModified, "Sun, 06 Nov 1994 08:49:37 GMT");
    }
    const struct {
        const char* headers;
        int status;
        bool range;
        const char* etag;
        const char* lastModified;
    } cases[] = {
        {"HTTP/2 200 \r\n\r\n", 200, false, "", ""},
        {"HTTP/1.1 302 Found\r\nLocation: https://elsewhere.test/\r\n\r\n", 302, false, "", ""},
        {"HTTP/1.1 200 OK\r\nX-Note: HTTP/1.1 404\r\n\r\n", 200, false, "", ""},
        {"HTTP/1.1 20 OK\r\n\r\n", -1, false, "", ""},
        {"HTTP/1.1 2000 OK\r\n\r\n", -1, false, "", ""},
        {"", -1, false, "", ""},
        // A weak tag cannot go into If-Range; the date is taken instead.
        {"HTTP/1.1 200 OK\r\nETag: W/\"v1\"\r\nLast-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n", 200, false, "",
         "Sun, 06 Nov 1994 08:49:37 GMT"},
        // Nothing that could end the header line or leave its quotes.
        {"HTTP/1.1 200 OK\r\nETag: \"a\"b\"\r\n\r\n", 200, false, "", ""},
        {"HTTP/1.1 200 OK\r\nETag: \"a b\"\r\n\r\n", 200, false, "", ""},
        {"HTTP/1.1 200 OK\r\nETag: abc\r\n\r\n", 200, false, "", ""},
        {"HTTP/1.1 200 OK\r\nLast-Modified: yesterday\r\n\r\n", 200, false, "", ""},
        {"HTTP/1.1 206 Partial\r\nContent-Range: bytes 10-5/100\r\n\r\n", 206, false, "", ""},
        {"HTTP/1.1 206 Partial\r\nContent-Range: bytes 10-100/100\r\n\r\n", 206, false, "", ""},
        {"HTTP/1.1 206 Partial\r\nContent-Range: bytes 10-99/*\r\n\r\n", 206, false, "", ""},
        {"HTTP/1.1 206 Partial\r\nContent-Range: items 10-99/100\r\n\r\n", 206, false, "", ""},
        {"HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */100\r\n\r\n", 416, false, "", ""},
        // A redirection's headers do not carry over into the reply after it.
        {"HTTP/1.1 200 OK\r\nETag: \"old\"\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", 200, false, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.headers);
        const DownloadReply reply = readDownloadReply(c.headers, kNow);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.hasRange, c.range);
        EXPECT_EQ(reply.etag, c.etag);
        EXPECT_EQ(reply.lastModified, c.lastModified);
    }
    const DownloadReply busy = readDownloadReply("HTTP/1.1 503 Busy\r\nRetry-After: 90000\r\n\r\n", kNow);
    EXPECT_TRUE(busy.hasRetryAfter);
    EXPECT_EQ(busy.retryAfterSeconds, kRetryAfterLimitSeconds);
}

TEST(DownloadRecord, WrittenWholeAndReadBackOnlyWhenItNamesAResumablePart) {
    ProductRootFixture root;
    fs::create_directories(downloadFolder());
    EXPECT_EQ(DownloadRecordState::None, [] {
        DownloadRecord none;
        return readDownloadRecord(none);
    }());

    DownloadRecord record{"https://cdn.test/p.zip?a=1\nb", "2.0", "\"v1\"", 1000, 400, true};
    ASSERT_TRUE(writeDownloadRecord(record));
    DownloadRecord read;
    ASSERT_EQ(readDownloadRecord(read), DownloadRecordState::Read);
    EXPECT_EQ(read.url, record.url);
    EXPECT_EQ(read.version, "2.0");
    EXPECT_EQ(read.validator, "\"v1\"");
    EXPECT_EQ(read.total, 1000u);
    EXPECT_EQ(read.bytes, 400u);
    EXPECT_TRUE(read.writing);
    EXPECT_FALSE(fs::exists(downloadRecordPath() + ".tmp"));

    const std::string good = readFile(downloadRecordPath());
    const struct {
        const char* what;
        std::string text;
    } damaged[] = {
        {"cut short", good.substr(0, good.size() - 4)},
        {"more after its end", good + "x\n"},
        {"more bytes than the whole",
         [&] {
             DownloadRecord over = record;
             over.bytes = 1001;
             writeDownloadRecord(over);
             return readFile(downloadRecordPath());
         }()},
        {"a validator that cannot be sent",
         [&] {
             DownloadRecord bad = record;
             bad.validator = "\"v1\"\r\nX-Evil: 1";
             writeDownloadRecord(bad);
             return readFile(downloadRecordPath());
         }()},
        {"no length",
         [&] {
             DownloadRecord none = record;
             none.total = 0;
             none.bytes = 0;
             writeDownloadRecord(none);
             return readFile(downloadRecordPath());
         }()},
        {"another header", "ov-swap-record 1\n" + good.substr(good.find('\n') + 1)},
    };
    for (const auto& c : damaged) {
        SCOPED_TRACE(c.what);
        writeFile(downloadRecordPath(), c.text);
        EXPECT_EQ(readDownloadRecord(read), DownloadRecordState::Unreadable);
    }
}

TEST(DownloadRecord, OnlyAStrongTagOrAnHttpDateIsSent) {
    EXPECT_TRUE(isUsableValidator("\"abc-123\""));
    EXPECT_TRUE(isUsableValidator("Sun, 06 Nov 1994 08:49:37 GMT"));
    EXPECT_FALSE(isUsableValidator("W/\"abc\""));
    EXPECT_FALSE(isUsableValidator("\"a\nb\""));
    EXPECT_FALSE(isUsableValidator(""));
    EXPECT_FALSE(isUsableValidator("\"" + std::string(300, 'a') + "\""));
}
