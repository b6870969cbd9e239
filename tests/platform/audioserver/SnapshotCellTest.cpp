/*
 * Checks a cell that hands the latest published object to a reader without the reader allocating,
 * and that keeps a replaced object alive until the reader lets go. Each acquire is paired with a
 * release, and the pointer is used only between the two. Objects replaced meanwhile are freed by a
 * later collect on the publishing side.
 */
#include "audioserver/SnapshotCell.h"

#include "AllocationCounter.h"

#include <gtest/gtest.h>
#include <thread>

namespace vesk::audio {
namespace {

// Counts its living instances in a counter owned by the test, which shows exactly when the cell
// frees a snapshot.
struct Tracked {
    explicit Tracked(int v, std::atomic<int>* alive) : value(v), alive(alive) { alive->fetch_add(1); }
    ~Tracked() { alive->fetch_sub(1); }
    int value;
    std::atomic<int>* alive;
};

TEST(SnapshotCellTest, ReplacedSnapshotLivesWhileTheReaderHoldsIt) {
    std::atomic<int> alive {0};
    SnapshotCell<Tracked> cell;
    cell.publish(std::make_shared<Tracked>(1, &alive));
    const Tracked* held = cell.acquire();
    EXPECT_EQ(held->value, 1);

    cell.publish(std::make_shared<Tracked>(2, &alive));
    EXPECT_EQ(alive.load(), 2) << "the old one is still read";
    // Collecting reports false while a replaced snapshot is still held; after release it returns
    // true and the count falls from 2 to 1.
    EXPECT_FALSE(cell.collect());
    EXPECT_EQ(held->value, 1);
    cell.release();
    EXPECT_TRUE(cell.collect());
    EXPECT_EQ(alive.load(), 1);
    EXPECT_EQ(cell.acquire()->value, 2);
    cell.release();

    cell.publish(std::make_shared<Tracked>(3, &alive));
    EXPECT_EQ(alive.load(), 1) << "freed at once when nobody reads it";
}

TEST(SnapshotCellTest, ReaderNeverAllocates) {
    std::atomic<int> alive {0};
    SnapshotCell<Tracked> cell;
    cell.publish(std::make_shared<Tracked>(1, &alive));
    // Opened after the publish, so the allocation made by make_shared is not counted and only the
    // reader's calls are measured.
    test::AllocationScope scope;
    for (int i = 0; i < 1000; ++i) {
        cell.acquire();
        cell.release();
    }
    EXPECT_EQ(scope.count(), 0u);
}

TEST(SnapshotCellTest, ReaderSeesOnlyLiveSnapshotsWhileTheyAreSwapped) {
    std::atomic<int> alive {0};
    SnapshotCell<Tracked> cell;
    cell.publish(std::make_shared<Tracked>(0, &alive));
    std::atomic<bool> done {false};
    std::atomic<long> reads {0};
    std::atomic<bool> sane {true};
    std::thread reader([&] {
        int last = 0;
        while (!done.load()) {
            const Tracked* t = cell.acquire();
            int v = t->value;
            // Values are published in rising order from 0 to 20000, so a smaller value than the
            // last one means the reader was given an older snapshot. The pointer comparison
            // catches an object whose contents are no longer intact.
            if (v < last || t->alive != &alive) sane.store(false);
            last = v;
            cell.release();
            reads.fetch_add(1);
        }
    });
    for (int i = 1; i <= 20000; ++i) cell.publish(std::make_shared<Tracked>(i, &alive));
    done.store(true);
    reader.join();
    // With the reader joined nothing is held, so collecting leaves just the last published
    // snapshot and the count is 1.
    cell.collect();
    EXPECT_TRUE(sane.load());
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(alive.load(), 1);
}

}  // namespace
}  // namespace vesk::audio
