// The commit thread's marks of committed uploads: what a batch writes, and
// how the portal's "synced" word for each of those files is answered, from
// another thread, before and after its batch is written.
#include "fileSync/SyncedMarks.h"

#include "tests/support/FakeClock.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

class RecordingWriter : public SyncCacheWriter_IF {
public:
    void updateFileSynced(long long, const FileGuid&, eFileSyncStatus, const std::string&) override {}
    void updateFilesSynced(const std::vector<SyncedFile>& files) override {
        if (refuse) throw std::runtime_error("refused");
        std::vector<std::string> batch;
        for (const SyncedFile& file : files)
            batch.push_back(file.path + "/" + file.name + "@" + std::to_string(file.gvsn.version));
        batches.push_back(batch);
    }
    SyncCacheReader_IF* getReader() override { return nullptr; }

    bool refuse = false;
    std::vector<std::vector<std::string>> batches;
};

SyncedFile upload(const std::string& name, long long version, long long folder = 1, const std::string& path = "d") {
    return {folder, FileVersion("dev", version), path, name};
}

// The file that ends a batch and the one that starts the next are each
// written once, by the version uploaded, and nothing is written twice.
TEST(SyncedMarksTest, EachMarkIsWrittenOnceInTheBatchItWasHeldFor) {
    SyncedMarks marks;
    RecordingWriter writer;
    marks.add(upload("a", 7));
    marks.add(upload("b", 8));
    EXPECT_EQ(2u, marks.size());
    marks.write(&writer);
    EXPECT_EQ(0u, marks.size());
    marks.add(upload("c", 9));
    marks.write(&writer);
    marks.write(&writer);
    EXPECT_EQ((std::vector<std::vector<std::string>>{{"d/a@7", "d/b@8"}, {"d/c@9"}}), writer.batches);
}

// The word is answered whether it comes while the mark waits or after its
// batch was written: the row is then never marked by name, which would mark
// a version the file reached after its upload read it.
TEST(SyncedMarksTest, AWordForACommittedUploadIsAnsweredOnceBeforeOrAfterItsWrite) {
    SyncedMarks marks;
    RecordingWriter writer;
    for (const char* name : {"held", "written", "twice", "twice"}) marks.awaitWord(1, "d", name);
    marks.add(upload("held", 1));
    marks.add(upload("written", 2));
    EXPECT_TRUE(marks.takeWord(1, "d", "held"));
    marks.write(&writer);
    bool answered = false;
    std::thread other([&] { answered = marks.takeWord(1, "d", "written"); });
    other.join();
    EXPECT_TRUE(answered);
    for (const char* name : {"held", "written"}) EXPECT_FALSE(marks.takeWord(1, "d", name)) << name;

    // Two uploads of one file: two words.
    marks.add(upload("twice", 3));
    marks.add(upload("twice", 4));
    EXPECT_TRUE(marks.takeWord(1, "d", "twice"));
    EXPECT_TRUE(marks.takeWord(1, "d", "twice"));
    EXPECT_FALSE(marks.takeWord(1, "d", "twice"));
}

TEST(SyncedMarksTest, OnlyTheSameFileOfTheSameFolderIsAnswered) {
    const struct {
        long long folder;
        const char* path;
        const char* name;
        bool answered;
    } cases[] = {
        {1, "d/e", "a.txt", true}, {2, "d/e", "a.txt", false}, {1, "d", "a.txt", false},
        {1, "", "a.txt", false},   {1, "d/e", "a", false},     {1, "d/e", "b.txt", false},
        {1, "d", "e/a.txt", false},
    };
    for (const auto& c : cases) {
        SyncedMarks marks;
        marks.awaitWord(1, "d/e", "a.txt");
        EXPECT_EQ(c.answered, marks.takeWord(c.folder, c.path, c.name)) << c.folder << " " << c.path << "/" << c.name;
    }
}

// A portal that never sends the word must not grow the set without bound:
// the oldest uploads' words fall back to the caller's own mark.
TEST(SyncedMarksTest, OnlyTheNewestUploadsAwaitTheirWord) {
    SyncedMarks marks;
    RecordingWriter writer;
    for (size_t i = 0; i < SyncedMarks::kAwaitedWords + 2; ++i) {
        marks.awaitWord(1, "d", "f" + std::to_string(i));
        marks.add(upload("f" + std::to_string(i), static_cast<long long>(i)));
        if (marks.size() >= SyncedMarks::kBatch) marks.write(&writer);
    }
    EXPECT_FALSE(marks.takeWord(1, "d", "f0"));
    EXPECT_FALSE(marks.takeWord(1, "d", "f1"));
    EXPECT_TRUE(marks.takeWord(1, "d", "f2"));
    EXPECT_TRUE(marks.takeWord(1, "d", "f" + std::to_string(SyncedMarks::kAwaitedWords + 1)));
}

// The portal's word may come before the commit thread has read the
// commit's reply: it is answered still, and the mark that follows is written
// by the version uploaded, not the row marked by name.
TEST(SyncedMarksTest, AWordBeforeTheCommitsReplyIsAnsweredAndTheMarkStillWritten) {
    SyncedMarks marks;
    RecordingWriter writer;
    marks.awaitWord(1, "d", "early");
    EXPECT_TRUE(marks.takeWord(1, "d", "early"));
    marks.add(upload("early", 5));
    marks.write(&writer);
    EXPECT_EQ((std::vector<std::vector<std::string>>{{"d/early@5"}}), writer.batches);
    EXPECT_FALSE(marks.takeWord(1, "d", "early"));
}

// A batch waits for more marks, so that one transaction serves many files,
// but never longer than kHoldMs after its oldest mark; a full one is due at
// once.
TEST(SyncedMarksTest, ABatchIsDueWhenFullOrWhenItsOldestMarkHasWaited) {
    FakeClock clock;
    SyncedMarks marks;
    EXPECT_FALSE(marks.due());
    marks.add(upload("a", 1));
    EXPECT_FALSE(marks.due());
    EXPECT_EQ(SyncedMarks::kHoldMs, marks.msUntilDue());
    clock.advanceMs(SyncedMarks::kHoldMs - 1);
    marks.add(upload("b", 2));
    EXPECT_FALSE(marks.due());
    EXPECT_EQ(1u, marks.msUntilDue());
    clock.advanceMs(1);
    EXPECT_TRUE(marks.due());
    EXPECT_EQ(0u, marks.msUntilDue());
    RecordingWriter writer;
    marks.write(&writer);
    EXPECT_FALSE(marks.due());

    // The next batch's wait starts at its own first mark.
    marks.add(upload("c", 3));
    EXPECT_FALSE(marks.due());
    for (size_t i = 1; i < SyncedMarks::kBatch; ++i) marks.add(upload("f" + std::to_string(i), static_cast<long long>(10 + i)));
    EXPECT_TRUE(marks.due());
}

// A failed batch leaves its files unsynced, as a crash would; the next batch
// is written as usual.
TEST(SyncedMarksTest, AFailedBatchIsDroppedAndTheNextOneWritten) {
    SyncedMarks marks;
    RecordingWriter writer;
    writer.refuse = true;
    marks.add(upload("a", 1));
    marks.write(&writer);
    EXPECT_EQ(0u, marks.size());
    writer.refuse = false;
    marks.add(upload("b", 2));
    marks.write(&writer);
    EXPECT_EQ((std::vector<std::vector<std::string>>{{"d/b@2"}}), writer.batches);
}

// A writer that holds each batch until let go, and says when it has one.
class HeldWriter : public RecordingWriter {
public:
    void updateFilesSynced(const std::vector<SyncedFile>& files) override {
        std::unique_lock<std::mutex> lock(mutex);
        writing = true;
        changed.notify_all();
        changed.wait(lock, [&] { return letGo; });
        RecordingWriter::updateFilesSynced(files);
    }
    void awaitWriting() {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return writing; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        letGo = true;
        changed.notify_all();
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool writing = false;
    bool letGo = false;
};

// Settled means every mark added has been written or dropped: not while
// one is held, nor while its batch is being written; a failed write settles
// too (its files stay unsynced, as after a crash).
TEST(SyncedMarksTest, MarksAreSettledOnlyOnceTheirWriteHasEnded) {
    SyncedMarks marks;
    EXPECT_TRUE(marks.settled());
    marks.add(upload("a", 1));
    EXPECT_FALSE(marks.settled());

    HeldWriter writer;
    std::thread committer([&] { marks.write(&writer); });
    writer.awaitWriting();
    EXPECT_EQ(0u, marks.size());
    EXPECT_FALSE(marks.settled()) << "a batch being written is not in the cache yet";
    writer.release();
    committer.join();
    EXPECT_TRUE(marks.settled());

    RecordingWriter refusing;
    refusing.refuse = true;
    marks.add(upload("b", 2));
    marks.write(&refusing);
    EXPECT_TRUE(marks.settled());
}

}  // namespace
