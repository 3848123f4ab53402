// The simulation on every test run: a fixed share of seeds in slices that run side by side, the
// seeds that once found a fault, and the replay of a seed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/sim.h"

namespace klq::sim {
namespace {

// Split evenly over the slices, so this should stay a multiple of kSlices: the division below
// drops a remainder, and 1005 seeds over 10 slices would leave 1000..1004 out.
constexpr uint64_t kShare = 1000;  // seeds 0..kShare-1
// It is both the divisor of the share and the end of the parameter range, so it must not be zero.
// Googletest runs the tests of one process in turn; side by side takes a runner that starts the
// entries as separate processes.
constexpr uint64_t kSlices = 10;   // as many test entries, which run side by side

// A failure is recorded with EXPECT and the function returns normally, so the caller decides
// whether to go on: a slice stops, the regressions continue. KnownFault is not asked here; a
// caller that wants such seeds left out has to skip them first.
void expectPasses(uint64_t seed) {
  auto out = sim::Run(seed);
  // The streamed part is evaluated only when the check fails, so a passing seed never pays for
  // building its report.
  EXPECT_TRUE(out.ok) << Describe(seed, out);
}

// The parameter is the index of a slice, not a seed.
class Share : public ::testing::TestWithParam<uint64_t> {};

// One entry covers one slice of consecutive seeds. The ranges are half-open, so neighbouring
// slices meet without sharing a seed.
TEST_P(Share, EverySeedKeepsTheInvariants) {
  const uint64_t per = kShare / kSlices;
  // With 100 seeds per slice, parameter 0 runs 0..99, parameter 3 runs 300..399 and parameter 9
  // runs 900..999.
  for (uint64_t s = GetParam() * per; s < (GetParam() + 1) * per; s++) {
    // A known seed is skipped before it runs, so this test can't tell when its fault is gone: the
    // seed counts here again only once KnownFault returns null for it. The program's range mode
    // does run such seeds and reports one that passes as passed.
    if (KnownFault(s)) continue;
    expectPasses(s);
    // HasFailure looks at the current test only, so the other slices still run in full. The rest
    // of this slice does not: if seed 512 fails, 513..599 stay unchecked until it passes.
    if (HasFailure()) return;  // one scenario's log is enough to read
  }
}

// Range leaves out its end, which gives the parameters 0..9. The type is spelled out because 0 is
// an int and kSlices a uint64_t, from which no common type could be deduced.
INSTANTIATE_TEST_SUITE_P(Slices, Share, ::testing::Range<uint64_t>(0, kSlices));

// Seeds beyond the share that found a fault, kept with what they found.
struct regression {
  // The number stands for a scenario only through the simulation's code. A change in how Run turns
  // a seed into actions can give it another scenario, and the entry may then pass without coming
  // near the fault described.
  uint64_t seed;
  const char* found;
};
// The order carries meaning: "the same" refers back to the entries above it, as 3190 to 8181 do to
// 3165, so sorting the list or inserting in the middle of such a group would change what the texts
// say. Seeds below kShare, such as 735, also run in their slice; listed here, they stay covered if
// the share shrinks.
const std::vector<regression> kRegressions = {
    {1, "a folder deleted on the server while it held a file not sent yet held the push up for ever"},
    {2, "the same after a local rename of the folder"},
    {735,
     "files new in a folder whose move had not reached the server went into the moved folder, "
     "and one was trashed there"},
    {521, "a rename the server refused became a deletion of the file on the server"},
    {3970, "a local folder deletion trashed an item that another device had moved into it"},
    {322, "kept files in a folder deleted with a yes stayed listed as not sent"},
    {192, "a no to a deletion left the deleted folder's unsent files listed"},
    {433, "a folder placed before a crash never got its record while a file below it waited"},
    {3165,
     "a placeholder placed or sent before a crash, never recorded, stayed in the folder after the "
     "server's file was deleted"},
    {3190, "the same"},
    {4983, "the same"},
    {6417, "the same"},
    {7944, "the same"},
    {8181, "the same"},
    {2648, "a yes for a folder that another device then renamed"},
    {17012,
     "a conflict copy made at a path the pass had found empty lost its mark at the pass's end, and "
     "was never sent"},
    {14210,
     "a new file at the old path of a move the server refused was sent as a new version of the moved "
     "file, whose content was then removed as a copy"},
    {16404, "the same, for a move into a folder"},
    {2186,
     "a kept file moved while its rename waited for a retry left its kept mark at the old path once "
     "the rename went"},
    {19985, "the same, for a move into another folder"},
    {7275, "the same for the in-use mark of a file moved while a program held it"},
    {17213, "the same for the mark of a failed upload"},
    {1460,
     "a yes to deleting a folder whose server copy had changed left the yes on the folder brought "
     "back, and the unsent mark of a file below it"},
    {16596, "the same, with a kept file below it"},
    {19012, "the same"},
    {2915,
     "a file sent and adopted just before a crash, never recorded, stayed beside the item placed "
     "anew after the server renamed it"},
    {7860, "the same"},
    {11412, "the same, for a move into another folder"},
    {14067, "the same"},
    {8532, "the same after a rename in the folder"},
    {5358, "the same after a move in the folder, over three crashes"},
    {17350, "the same for a folder"},
    {12817,
     "an unrecorded placeholder moved onto a file deleted here, while the first pull after the crash "
     "failed, was removed as gone from the server, and the deleted file's record stayed"},
    {2100,
     "a file the server moved into a folder deleted here was forgotten when its move found no folder, "
     "and placed anew beside itself once the folder came back"},
    {19898, "the same"},
    {19588,
     "a file whose move the server refused, deleted at its new place before the retry, kept its "
     "record at its old place, which no pass looked at again"},
    {5961, "the same"},
    {16428, "the same"},
    {15387, "the same for a folder"},
    {32496,
     "the in-use mark of a file moved while a program held it stayed at the old path when the move "
     "never went and the file was sent anew from its new place"},
    {7092,
     "a file whose folder had moved was moved on the server into the folder on record at its new "
     "folder path, which had moved away, and was trashed there later"},
    {21763, "the same, for a folder moved here onto the path of a folder deleted here"},
    {23355,
     "files kept on this computer only were moved by the apply for the server's renames, and a kept "
     "version put back at another item's old name was never sent"},
    {18511,
     "a folder parked under a temporary name to free its name for a new server folder was dropped "
     "there with a conflict copy inside, which was never sent"},
    {21856, "the many-deletions count started from zero after a restart, and a 21st file went without a yes"},
    {22313,
     "files of a folder moved onto the name of a folder deleted here went into the deleted folder on "
     "the server, and to the trash with it"},
    {41794,
     "the same for a new file at the path of one of the deleted folder's files, sent as a new "
     "version of that file"},
    {51567, "a file kept here was moved off its path by the apply, after a move on both sides"},
    {20925,
     "a folder holding a kept file, deleted on the server, was moved to a temporary name for a new "
     "folder of its name, and the kept file could no longer be sent"},
    {28794,
     "a folder deleted here was trashed to free its name for a new folder, with a file moved out of it "
     "whose move had not reached the server"},
    {54328,
     "a folder was trashed in a pass that could not read its section's changes, with a file another "
     "device had put in it"},
    {13907,
     "a deletion the server answered 404, the file's folder having been renamed there, dropped the "
     "file from the feed's mirror, so it was never placed where it went"},
    {42217,
     "a folder deleted on the server, left here for a file of this computer's in it, was never sent "
     "back, and stayed here alone once the file had gone"},
    {24333, "the same"},
    {33518, "the same"},
    {36754, "the same"},
    {38385, "the same"},
    {45449, "the same"},
    {28340,
     "the old place of a placeholder renamed, kept on this computer and then deleted stayed on the "
     "server, never looked at again"},
    {33687, "a file deleted in a folder moved away and back stayed on the server"},
    {79183,
     "a placeholder sent before a crash was recorded without its version, and an edit of it then went "
     "to the server with no content precondition, over the version it stood for"},
    {84878,
     "a folder deleted here waited for the move of a kept file out of it, and was never looked at "
     "again once the move went"},
    {113637,
     "a name wanted by a new file was freed by parking the server's item under a temporary name, "
     "though that item had been moved on the server and its move here never followed: the pull "
     "brought it under the temporary name, and a version written there was never sent"},
    {130949, "the same with an item renamed on the server inside a folder moved here"},
    {420309, "the same with an item renamed here whose new place was kept on this computer"},
    {166382,
     "an item parked on the server whose local copy stood clean at its place was dropped from the "
     "pass, so its move never went and the client never settled; it had been parked because its "
     "folder, gone on the server, was not taken for a move made there"},
    {495996,
     "a kept file sent after all, gone with a folder whose deletion waited for the user, stayed listed "
     "as kept once another device's move of the folder settled the deletion"},
    {139632,
     "a file whose upload was cut off, gone with a folder whose deletion waited for the user, stayed "
     "listed, its mark carried to the conflict name of another folder moved onto the deleted one's"},
    {112060,
     "a placeholder moved back to its own path, into a new folder that took the place of its moved "
     "folder, was taken as unchanged: its server file went to the trash and the placeholder stayed"},
    {306394, "the same, with another folder moved onto the name of its folder"},
    {435861, "the same"},
    {488996, "the same, with the server's file deleted: the placeholder stayed in the folder"},
    {337441,
     "a folder deleted here was trashed with a file in it whose move out of it waited for the retry "
     "of a refused rename"},
    {567228,
     "a folder deleted here waited for a kept file moved out of it; the file was sent under a conflict "
     "name, and the old places waiting for it stayed with its first name, so the deletion was never "
     "looked at again and the apply failed in the missing folder on every pass"},
    {684152,
     "a folder moved onto the path of a stale folder record took with it, to a temporary name, the "
     "record of a file re-recorded in the folder after a crash; the file stayed unrecorded once the "
     "server deleted it"},
    {828708,
     "a failed send that held the passes back stayed on a file gone with a folder deleted here, and "
     "the folder's deletion, which took that path along, waited for it for ever"},
    {739260,
     "a placeholder put back by the apply, its server copy changed while the deletion of its folder "
     "waited for the user, lost its record at the user's no, and stayed once the server deleted it"},
};

// All entries run in one test with no early stop, so one run shows every regression that fails. A
// test filter can't pick a single entry; KLQ_SIM_SEED=735 replays one alone.
TEST(Regressions, SeedsThatFoundAFaultPass) {
  for (auto& r : kRegressions) {
    // The text is attached to failures recorded while this scope lasts, so it has to stand before
    // the call, and it is gone before the next seed starts.
    SCOPED_TRACE(r.found);
    expectPasses(r.seed);
  }
}

// Checks repeatability only, not that the scenarios pass: out.ok is never looked at.
TEST(Replay, ASeedGivesTheSameScenarioEveryTime) {
  for (uint64_t s : {3u, 17u, 101u}) {
    // The first run is finished before the second starts, so state left behind in the process by
    // one run can show up as a difference in the other.
    auto a = sim::Run(s), b = sim::Run(s);
    // ASSERT rather than EXPECT, because front() on an empty vector is undefined and the test must
    // end here.
    ASSERT_FALSE(a.log.empty());
    // Only the first log entry is compared, the one the program's listing prints for each seed, so
    // a difference shows here only if that entry reflects it. On a mismatch both reports are
    // printed, to find where the two runs part.
    EXPECT_EQ(a.log.front(), b.log.front()) << "seed " << s << "\n" << Describe(s, a) << Describe(s, b);
  }
}

}  // namespace
}  // namespace klq::sim
