/*
 * Exercises aStream, a byte stream built on transport callbacks (get, put, write, delete) that all
 * receive the reference pointer given at creation. ScriptedTransport plays a queue of bytes and
 * errors through get and records what put and write receive. StreamOver joins one to a stream made
 * by aStream_Create and destroys it at scope end. The tests cover all-or-nothing reads with the
 * unget ring, how EOF differs from other errors, and the choice between put and write. They also
 * cover record reads with multi-byte terminators, streams built from a whole aStreamOps table,
 * flushing one stream into another, and file streams in a temporary directory.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "common/aStream.h"
#include "tests/support/TempDir.h"

namespace {

// A transport that plays a script: each get takes the next step, a byte or an error;
// when the script runs out it reports whenEmpty (not ready, unless told otherwise). put and write record what they
// were given and can be told to fail.
struct ScriptedTransport {
  // One scripted result of get: with err aErrNone the byte is delivered, otherwise byte is ignored
  // and only err is returned.
  struct Step {
    aErr err;
    uint8_t byte;
  };
  // Consumed from the front by get; bytes() and error() append to the back, so steps play in the
  // order they were queued.
  std::deque<Step> script;
  aErr whenEmpty = aErrNotReady;
  // Counts every get call, including those that find the script empty, so a test can show that a
  // call reached the transport not at all.
  int gets = 0;
  std::vector<uint8_t> putBytes;
  std::vector<std::vector<uint8_t>> writes;
  // Compared with putBytes.size(), so 1 lets the first byte through and fails the second. A failed
  // put records nothing, so the size stays at failPutAt and every later put fails too; -1 never
  // matches.
  int failPutAt = -1;   // index of the put that fails with aErrIO
  int deletes = 0;
  // Returned by del, which aStream_Destroy passes back as its own result.
  aErr deleteResult = aErrNone;

  // Each character becomes one success step; going through unsigned char keeps bytes above 0x7F at
  // their value.
  void bytes(const std::string& s) {
    for (unsigned char c : s) script.push_back({aErrNone, c});
  }
  void error(aErr err) { script.push_back({err, 0}); }

  // Static so it fits the stream's callback type; ref is the ScriptedTransport handed to the
  // stream. *byte is written only on success, so an error step leaves the caller's storage as it
  // was.
  static aErr get(uint8_t* byte, void* ref) {
    ScriptedTransport* t = static_cast<ScriptedTransport*>(ref);
    t->gets++;
    if (t->script.empty()) return t->whenEmpty;
    const Step step = t->script.front();
    t->script.pop_front();
    if (step.err == aErrNone) *byte = step.byte;
    return step.err;
  }
  static aErr put(const uint8_t* byte, void* ref) {
    ScriptedTransport* t = static_cast<ScriptedTransport*>(ref);
    if (static_cast<int>(t->putBytes.size()) == t->failPutAt) return aErrIO;
    t->putBytes.push_back(*byte);
    return aErrNone;
  }
  // Copies the whole buffer as one entry and always succeeds; the number of entries tells one
  // write call from several.
  static aErr write(const uint8_t* data, uint64_t length, void* ref) {
    static_cast<ScriptedTransport*>(ref)->writes.emplace_back(data, data + length);
    return aErrNone;
  }
  static aErr del(void* ref) {
    ScriptedTransport* t = static_cast<ScriptedTransport*>(ref);
    t->deletes++;
    return t->deleteResult;
  }
};

// The flags choose which callbacks are passed as null; del is always passed, so destroying the
// stream always reaches the transport.
struct StreamOver {
  ScriptedTransport t;
  aStream* s;
  explicit StreamOver(bool withGet = true, bool withPut = true, bool withWrite = true) {
    s = aStream_Create(withGet ? ScriptedTransport::get : nullptr, withPut ? ScriptedTransport::put : nullptr,
                       withWrite ? ScriptedTransport::write : nullptr, ScriptedTransport::del, &t);
  }
  ~StreamOver() { aStream_Destroy(&s); }
  // The buffer starts as n zero bytes and is returned whatever err says, so a failed read shows
  // what, if anything, was copied.
  std::string read(uint64_t n, aErr* err) {
    std::string buf(n, '\0');
    *err = aStream_Read(s, &buf[0], n);
    return buf;
  }
};

std::string bytesOf(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// Two bytes arrive, then not ready: the 4-byte read fails with the buffer untouched, and both
// bytes wait in the unget ring (count 2). The next read takes "ab" from the ring before "cd" from
// the transport.
TEST(Stream, ReadIsAllOrNothingWhileTheTransportIsNotReady) {
  StreamOver so;
  so.t.bytes("ab");   // then not ready
  char buf[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(aStream_Read(so.s, buf, 4), aErrNotReady);
  EXPECT_EQ(std::string(buf, 4), "xxxx");
  EXPECT_EQ(aStream_UngetCount(so.s), 2u);
  so.t.bytes("cd");
  EXPECT_EQ(aStream_Read(so.s, buf, 4), aErrNone);
  EXPECT_EQ(std::string(buf, 4), "abcd");
  EXPECT_EQ(aStream_UngetCount(so.s), 0u);
}

// Each script is the bytes, the ending step, then "yz". The 2-byte read that follows gets "yz",
// which shows that the ending step was consumed and that the ring holds nothing.
TEST(Stream, ReadEndsAtEofOrErrorAsTheRulesSay) {
  struct Case {
    const char* what;
    const char* bytes;
    aErr end;
    aErr expected;
    const char* buffer;     // buffer after the read (started as "xxxx")
    const char* nextRead;   // the following bytes seen by a 2-byte read
  } cases[] = {
      // End of data: what arrived is copied.
      {"eof after 3", "abc", aErrEOF, aErrEOF, "abcx", "yz"},
      // A failure: nothing is copied and the bytes taken are gone.
      {"io error after 2", "ab", aErrIO, aErrIO, "xxxx", "yz"},
      {"eof at once", "", aErrEOF, aErrEOF, "xxxx", "yz"},
  };
  for (const Case& c : cases) {
    StreamOver so;
    so.t.bytes(c.bytes);
    so.t.error(c.end);
    so.t.bytes("yz");
    char buf[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(aStream_Read(so.s, buf, 4), c.expected) << c.what;
    EXPECT_EQ(std::string(buf, 4), c.buffer) << c.what;
    EXPECT_EQ(aStream_UngetCount(so.s), 0u) << c.what;
    aErr err;
    EXPECT_EQ(so.read(2, &err), c.nextRead) << c.what;
    EXPECT_EQ(err, aErrNone) << c.what;
  }
}

TEST(Stream, ReadRefusals) {
  StreamOver so;
  StreamOver noGet(false, true, true);
  char buf[2];
  EXPECT_EQ(aStream_Read(nullptr, buf, 2), aErrParam);
  EXPECT_EQ(aStream_Read(so.s, nullptr, 2), aErrParam);
  EXPECT_EQ(aStream_Read(noGet.s, buf, 2), aErrMode);
  // A read of nothing asks the transport nothing (and must not wrap around).
  EXPECT_EQ(aStream_Read(so.s, buf, 0), aErrNone);
  EXPECT_EQ(so.t.gets, 0);
  // Storage for an absurd length cannot be had: refused before any byte is taken.
  so.t.bytes("a");
  EXPECT_EQ(aStream_Read(so.s, buf, UINT64_MAX), aErrResource);
  EXPECT_EQ(so.t.gets, 0);
}

// 600 returned bytes do not fit in 512, so the ring ends at 1024 with the bytes still in arrival
// order.
TEST(Stream, UngetRingGrowsOnceFor600BytesAndKeepsOrder) {
  StreamOver so;
  std::string data;
  for (int i = 0; i < 600; i++) data.push_back(static_cast<char>('A' + i % 26));
  so.t.bytes(data);
  aErr err;
  so.read(601, &err);   // 600 bytes, then not ready: all go back
  EXPECT_EQ(err, aErrNotReady);
  EXPECT_EQ(aStream_UngetCount(so.s), 600u);
  EXPECT_EQ(so.s->ungetCapacity, 1024u);
  EXPECT_EQ(so.read(600, &err), data);
  EXPECT_EQ(err, aErrNone);
}

// Trace: 300 pushed, 200 read leaves 100; 400 more makes 500, which fits in 512 but wraps; 20 more
// makes 520 and forces the move to 1024. Reads give back bytes in the order they were pushed,
// oldest first.
TEST(Stream, UngetRingKeepsOrderAcrossWrapAndGrowth) {
  StreamOver so;
  std::string pushed;
  auto push = [&](int n) {
    for (int i = 0; i < n; i++) {
      const char c = static_cast<char>('a' + pushed.size() % 26);
      pushed.push_back(c);
      ASSERT_EQ(aStream_Unget(so.s, static_cast<uint8_t>(c)), aErrNone);
    }
  };
  aErr err;
  push(300);
  EXPECT_EQ(so.read(200, &err), pushed.substr(0, 200));
  pushed.erase(0, 200);
  push(400);   // wraps past the end of the 512-byte ring
  EXPECT_EQ(so.s->ungetCapacity, 512u);
  push(20);    // 520 held: must grow, unwrapping in order
  EXPECT_EQ(so.s->ungetCapacity, 1024u);
  EXPECT_EQ(aStream_UngetCount(so.s), 520u);
  // Ring bytes come before the transport's.
  so.t.bytes("!");
  // 521 = the 520 ring bytes followed by the one byte from the transport.
  EXPECT_EQ(so.read(521, &err), pushed + "!");
  EXPECT_EQ(err, aErrNone);
}

// As the cases show, a single byte goes to put when there is one, longer data goes to write as one
// call, and without write each byte goes through put.
TEST(Stream, WriteChoosesPutOrWrite) {
  struct Case {
    const char* what;
    bool put, write;
    const char* data;
    aErr expected;
    const char* putBytes;
    size_t writes;
  } cases[] = {
      {"one byte, both: put", true, true, "a", aErrNone, "a", 0},
      {"two bytes, both: one write", true, true, "ab", aErrNone, "", 1},
      {"nothing, both", true, true, "", aErrNone, "", 0},
      {"three bytes, put only", true, false, "abc", aErrNone, "abc", 0},
      // No put: a single byte must go through write, not through a null callback.
      {"one byte, write only", false, true, "a", aErrNone, "", 1},
      {"neither", false, false, "ab", aErrMode, "", 0},
  };
  for (const Case& c : cases) {
    StreamOver so(true, c.put, c.write);
    EXPECT_EQ(aStream_Write(so.s, c.data, std::strlen(c.data)), c.expected) << c.what;
    EXPECT_EQ(bytesOf(so.t.putBytes), c.putBytes) << c.what;
    ASSERT_EQ(so.t.writes.size(), c.writes) << c.what;
    if (c.writes == 1) {
      EXPECT_EQ(bytesOf(so.t.writes[0]), c.data) << c.what;
    }
  }
}

// With failPutAt 1, 'a' is recorded, 'b' fails, and Write returns that put's error.
TEST(Stream, WriteStopsAtTheFirstFailedPut) {
  StreamOver so(true, true, false);
  so.t.failPutAt = 1;
  EXPECT_EQ(aStream_Write(so.s, "abc", 3), aErrIO);
  EXPECT_EQ(bytesOf(so.t.putBytes), "a");
  EXPECT_EQ(aStream_Write(so.s, nullptr, 3), aErrParam);
  EXPECT_EQ(aStream_Write(nullptr, "a", 1), aErrParam);
}

// The unget puts storage in the ring so that Destroy has it to free besides calling del.
TEST(Stream, DestroyCallsDeleteOnceAndClearsThePointer) {
  ScriptedTransport t;
  t.deleteResult = aErrIO;
  aStream* s = aStream_Create(ScriptedTransport::get, nullptr, nullptr, ScriptedTransport::del, &t);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(aStream_Unget(s, 1), aErrNone);   // a ring to free as well
  EXPECT_EQ(aStream_Destroy(&s), aErrIO);     // the transport's result is the result
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(t.deletes, 1);
  // s is already null here, so this call has no stream to destroy.
  EXPECT_EQ(aStream_Destroy(&s), aErrParam);
  EXPECT_EQ(aStream_Destroy(nullptr), aErrParam);
  // A stream with no callbacks at all still destroys cleanly, since there is no del to report a
  // failure.
  aStream* bare = aStream_Create(nullptr, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(aStream_Destroy(&bare), aErrNone);
  EXPECT_EQ(bare, nullptr);
}

// The zero byte ends the string and is consumed, while 'c' after it is left for the next read.
TEST(Stream, CStringReadsStopAtTheZeroByte) {
  StreamOver so;
  so.t.script.push_back({aErrNone, 0x61});
  so.t.script.push_back({aErrNone, 0x62});
  so.t.script.push_back({aErrNone, 0x00});
  so.t.script.push_back({aErrNone, 0x63});
  char buf[8];
  std::memset(buf, 'x', sizeof buf);
  EXPECT_EQ(aStream_ReadCString(so.s, buf, sizeof buf), aErrNone);
  EXPECT_STREQ(buf, "ab");
  aErr err;
  EXPECT_EQ(so.read(1, &err), "c");
  EXPECT_EQ(err, aErrNone);
}

// A 3-byte buffer holds two characters and the zero: the first call stops at "ab" without the
// stream's zero, and the second gets "cd" and then takes the zero byte.
TEST(Stream, CStringReadIntoASmallBufferLeavesTheRestUnread) {
  StreamOver so;
  so.t.bytes("abcd");
  so.t.script.push_back({aErrNone, 0});
  char buf[3];
  EXPECT_EQ(aStream_ReadCString(so.s, buf, sizeof buf), aErrNone);
  EXPECT_STREQ(buf, "ab");
  EXPECT_EQ(aStream_ReadCString(so.s, buf, sizeof buf), aErrNone);
  EXPECT_STREQ(buf, "cd");
  // Sizes with no room for a character are refused instead of wrapping around.
  EXPECT_EQ(aStream_ReadCString(so.s, buf, 1), aErrParam);
  EXPECT_EQ(aStream_ReadCString(so.s, buf, 0), aErrParam);
}

// A "\r" followed by anything but "\n" stays in the record as data, so in "a\r\r\nc" only the
// second "\r" starts the terminator. A full buffer also ends the record, leaving the rest, "x" or
// "d\r\n", for the next read.
TEST(Stream, RecordReadsWithMultiByteTerminators) {
  struct Case {
    const char* what;
    const char* input;
    uint64_t size;
    aErr expected;
    const char* record;
    const char* rest;   // what a following read gets (up to 8 bytes, then EOF)
  } cases[] = {
      {"plain", "ab\r\ncd", 16, aErrNone, "ab", "cd"},
      {"broken-off terminator is data", "a\rb\r\nc", 16, aErrNone, "a\rb", "c"},
      {"doubled first byte", "a\r\r\nc", 16, aErrNone, "a\r", "c"},
      {"full buffer ends the record", "abcd\r\n", 3, aErrNone, "abc", "d\r\n"},
      {"bytes read past a full buffer stay unread", "ab\rx", 3, aErrNone, "ab\r", "x"},
      {"end of data completes", "ab", 16, aErrNone, "ab", ""},
      {"end of data after part of a terminator", "ab\r", 16, aErrNone, "ab\r", ""},
  };
  for (const Case& c : cases) {
    StreamOver so;
    so.t.bytes(c.input);
    // EOF instead of not ready, so that both the record read and the read after it finish.
    so.t.whenEmpty = aErrEOF;
    char buf[32];
    // c.size + 1 leaves room for the zero after up to c.size characters.
    EXPECT_EQ(aStream_ReadCStringRecord(so.s, buf, c.size + 1, "\r\n"), c.expected) << c.what;
    EXPECT_STREQ(buf, c.record) << c.what;
    char rest[9] = {};
    // The following read always ends at EOF and copies what remained, as in the EOF case above.
    EXPECT_EQ(aStream_Read(so.s, rest, 8), aErrEOF) << c.what;
    EXPECT_STREQ(rest, c.rest) << c.what;
  }
}

// Not ready in the middle of the terminator: length and buf stay as they were and the bytes are
// kept. Once "\n" arrives the record completes as "ab", without the terminator, and "z" stays
// unread.
TEST(Stream, RecordReadResumesAfterNotReady) {
  StreamOver so;
  so.t.bytes("ab\r");   // then not ready, in the middle of the terminator
  char buf[16];
  std::memset(buf, 'x', sizeof buf);
  uint64_t length = 77;
  EXPECT_EQ(aStream_ReadRecord(so.s, buf, &length, 16, "\r\n", 2), aErrNotReady);
  EXPECT_EQ(length, 77u);
  EXPECT_EQ(buf[0], 'x');
  so.t.bytes("\nz");
  EXPECT_EQ(aStream_ReadRecord(so.s, buf, &length, 16, "\r\n", 2), aErrNone);
  EXPECT_EQ(std::string(buf, length), "ab");
}

// A transport hands its whole table to the stream as it is made: the callbacks, whether
// it holds input, what to wait on (asked once, of the transport's own record) and
// whether writes are prompt.
struct TableTransport {
  int descriptor = 7;
  int asked = 0;
  bool holding = false;
  // ref arrives as const; const is cast away only to count the calls.
  static int wait(const void* ref) {
    TableTransport* t = static_cast<TableTransport*>(const_cast<void*>(ref));
    t->asked++;
    return t->descriptor;
  }
  static bool pending(const void* ref) { return static_cast<const TableTransport*>(ref)->holding; }
};

// wait is called once, when the stream is made, and its result is stored in waitFd. InputPending
// asks pending on every call, so setting holding afterwards is seen.
TEST(Stream, ATransportsTableReachesItsStreamWhole) {
  TableTransport t;
  const aStreamOps ops = {ScriptedTransport::get, ScriptedTransport::put, ScriptedTransport::write, nullptr,
                          TableTransport::pending, TableTransport::wait, true, nullptr, nullptr};
  aStream* s = aStream_CreateWith(ops, &t);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->get, ScriptedTransport::get);
  EXPECT_EQ(s->put, ScriptedTransport::put);
  EXPECT_EQ(s->write, ScriptedTransport::write);
  EXPECT_EQ(s->reference, &t);
  EXPECT_EQ(s->waitFd, 7);
  EXPECT_EQ(t.asked, 1);
  EXPECT_TRUE(s->promptWrites);
  EXPECT_FALSE(aStream_InputPending(s));
  t.holding = true;
  EXPECT_TRUE(aStream_InputPending(s));
  aStream_Destroy(&s);

  // A transport without a descriptor yet says so with any negative number, or no
  // function at all: the stream can only be asked.
  t.descriptor = -5;
  s = aStream_CreateWith(ops, &t);
  EXPECT_EQ(s->waitFd, -1);
  aStream_Destroy(&s);
  // With neither wait nor pending, waitFd is -1 and InputPending reports false.
  const aStreamOps asked = {ScriptedTransport::get, nullptr, nullptr, nullptr, nullptr,
                            nullptr, false, nullptr, nullptr};
  s = aStream_CreateWith(asked, &t);
  EXPECT_EQ(s->waitFd, -1);
  EXPECT_FALSE(s->promptWrites);
  EXPECT_FALSE(aStream_InputPending(s));
  aStream_Destroy(&s);
}

// EOF at once sets length to 0, overwriting 5, while an I/O error after "ab" is returned as is.
// The calls that follow are each refused for a null buffer, a null or empty terminator, or a zero
// size.
TEST(Stream, RecordReadEndsAndRefusals) {
  StreamOver so;
  so.t.error(aErrEOF);
  char buf[8];
  uint64_t length = 5;
  EXPECT_EQ(aStream_ReadRecord(so.s, buf, &length, 8, "\n", 1), aErrEOF);
  EXPECT_EQ(length, 0u);
  so.t.bytes("ab");
  so.t.error(aErrIO);
  EXPECT_EQ(aStream_ReadRecord(so.s, buf, &length, 8, "\n", 1), aErrIO);
  EXPECT_EQ(aStream_ReadRecord(so.s, nullptr, &length, 8, "\n", 1), aErrParam);
  EXPECT_EQ(aStream_ReadRecord(so.s, buf, &length, 8, nullptr, 1), aErrParam);
  EXPECT_EQ(aStream_ReadRecord(so.s, buf, &length, 8, "\n", 0), aErrParam);
  EXPECT_EQ(aStream_ReadRecord(so.s, buf, &length, 0, "\n", 1), aErrParam);
  EXPECT_EQ(aStream_ReadCStringRecord(so.s, buf, 8, ""), aErrParam);
}

// Trace of the expected bytes: WriteCString sends "hi" and its zero; WriteCStringRecord sends
// "ok", "\r\n" and a zero; WriteRecord sends "x;" with no zero, 10 bytes in all.
TEST(Stream, RecordAndStringWrites) {
  StreamOver so(true, true, false);
  EXPECT_EQ(aStream_WriteCString(so.s, "hi"), aErrNone);
  EXPECT_EQ(aStream_WriteCStringRecord(so.s, "ok", "\r\n"), aErrNone);
  EXPECT_EQ(aStream_WriteRecord(so.s, "x", 1, ";", 1), aErrNone);
  EXPECT_EQ(bytesOf(so.t.putBytes), std::string("hi\0ok\r\n\0x;", 10));
  EXPECT_EQ(aStream_WriteRecord(so.s, "x", 1, ";", 0), aErrParam);
  EXPECT_EQ(aStream_WriteRecord(so.s, nullptr, 1, ";", 1), aErrParam);
  EXPECT_EQ(aStream_WriteRecord(so.s, "x", 1, nullptr, 1), aErrParam);
  EXPECT_EQ(aStream_WriteCString(so.s, nullptr), aErrParam);
  // One past the current size, so 'a' is recorded and 'b' fails.
  so.t.failPutAt = static_cast<int>(so.t.putBytes.size()) + 1;
  EXPECT_EQ(aStream_WriteRecord(so.s, "ab", 2, ";", 1), aErrIO);   // the terminator is not sent
  EXPECT_EQ(bytesOf(so.t.putBytes), std::string("hi\0ok\r\n\0x;a", 11));
}

// Flush pulls with get until EOF, which counts as success. The '!' in the ring never reaches the
// sink.
TEST(Stream, FlushMovesBytesUntilTheEnd) {
  StreamOver from, to(false, true, false);
  from.t.bytes("hello");
  from.t.error(aErrEOF);
  ASSERT_EQ(aStream_Unget(from.s, '!'), aErrNone);   // the ring is not consulted
  EXPECT_EQ(aStream_Flush(from.s, to.s), aErrNone);
  EXPECT_EQ(bytesOf(to.t.putBytes), "hello");

  StreamOver failingSource, sink(false, true, false);
  failingSource.t.bytes("ab");
  failingSource.t.error(aErrIO);
  // The source's error is returned, and the bytes put before it stay in the sink.
  EXPECT_EQ(aStream_Flush(failingSource.s, sink.s), aErrIO);
  EXPECT_EQ(bytesOf(sink.t.putBytes), "ab");

  StreamOver source, failingSink(false, true, false);
  source.t.bytes("abc");
  failingSink.t.failPutAt = 1;
  EXPECT_EQ(aStream_Flush(source.s, failingSink.s), aErrIO);

  // A source without get, or a sink without put, is refused with aErrMode.
  StreamOver noGet(false, true, true), noPut(true, false, true);
  EXPECT_EQ(aStream_Flush(noGet.s, to.s), aErrMode);
  EXPECT_EQ(aStream_Flush(from.s, noPut.s), aErrMode);
  EXPECT_EQ(aStream_Flush(nullptr, to.s), aErrParam);
  EXPECT_EQ(aStream_Flush(from.s, nullptr), aErrParam);
}

// dir is initialized from temp.path() and is declared after temp, so temp exists before dir reads
// it.
class FileStream : public ::testing::Test {
 protected:
  testsupport::TempDir temp;
  const std::string dir = temp.path();
};

TEST_F(FileStream, WrittenFileReadsBack) {
  const std::string path = dir + "/data";
  aStream* out = nullptr;
  ASSERT_EQ(aStream_CreateFileOutput(path.c_str(), &out), aErrNone);
  // WriteCString puts the zero too, so the file holds "first", a zero, then "x".
  EXPECT_EQ(aStream_WriteCString(out, "first"), aErrNone);
  EXPECT_EQ(aStream_Write(out, "x", 1), aErrNone);
  EXPECT_EQ(aStream_Destroy(&out), aErrNone);

  aStream* in = nullptr;
  ASSERT_EQ(aStream_CreateFileInput(path.c_str(), &in), aErrNone);
  char buf[16];
  EXPECT_EQ(aStream_ReadCString(in, buf, sizeof buf), aErrNone);
  EXPECT_STREQ(buf, "first");
  char rest[4] = {};
  // The read reaches EOF after copying "x"; rest was zero-filled, so it reads as a C string.
  EXPECT_EQ(aStream_Read(in, rest, 4), aErrEOF);
  EXPECT_STREQ(rest, "x");
  EXPECT_EQ(aStream_Write(in, "a", 1), aErrMode);   // an input stream has no put
  EXPECT_EQ(aStream_Destroy(&in), aErrNone);
}

// Each failure to open returns aErrResource and leaves the out-pointer null.
TEST_F(FileStream, FailuresReturnResourceAndNoStream) {
  const std::string plain = dir + "/plain";
  FILE* f = std::fopen(plain.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  struct Case {
    const char* what;
    std::string path;
  } cases[] = {
      {"missing directory", dir + "/missing/file"},
      {"a file where a directory should be", plain + "/file"},
  };
  for (const Case& c : cases) {
    aStream* s = nullptr;
    EXPECT_EQ(aStream_CreateFileOutput(c.path.c_str(), &s), aErrResource) << c.what;
    EXPECT_EQ(s, nullptr) << c.what;
    EXPECT_EQ(aStream_CreateFileInput(c.path.c_str(), &s), aErrResource) << c.what;
    EXPECT_EQ(s, nullptr) << c.what;
  }
  aStream* s = nullptr;
  EXPECT_EQ(aStream_CreateFileInput((dir + "/absent").c_str(), &s), aErrResource);
  EXPECT_EQ(aStream_CreateFileInput(nullptr, &s), aErrResource);
  // A null out-pointer is refused with the same aErrResource.
  EXPECT_EQ(aStream_CreateFileOutput(plain.c_str(), nullptr), aErrResource);
  EXPECT_EQ(s, nullptr);
}

}  // namespace
