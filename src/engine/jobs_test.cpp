/*
 * Checks the queue's ordering and merging without threads or a session: each test pushes bare jobs
 * with no work attached and reads the result back through pop, waiting or the signal. Drain
 * empties the queue, so its key list is the order in which the jobs would run.
 */
#include "engine/jobs.h"

#include <gtest/gtest.h>

namespace orvesta::engine {
namespace {

Job J(int prio, std::string key, bool force = false, bool kicked = false) {
  Job j;
  j.prio = prio;
  j.key = std::move(key);
  j.force = force;
  j.kicked = kicked;
  return j;
}

std::vector<std::string> Drain(JobQueue& q) {
  std::vector<std::string> keys;
  while (auto j = q.pop()) keys.push_back(j->key);
  return keys;
}

TEST(JobQueue, OrderByPriorityThenArrival) {
  JobQueue q;
  // An empty queue answers at once with no job; pop does not block.
  EXPECT_FALSE(q.pop());
  q.push(J(4, "sweep"));
  q.push(J(2, "folders"));
  q.push(J(0, "ops"));
  q.push(J(1, "sync:INBOX"));
  q.push(J(2, "sync:Work"));
  q.push(J(2, "sync:Archive"));
  EXPECT_EQ(Drain(q), (std::vector<std::string>{"ops", "sync:INBOX", "folders", "sync:Work", "sync:Archive",
                                                "sweep"}));
}

TEST(JobQueue, MergesIntoTheWaitingJob) {
  struct Case {
    const char* name;
    Job first, second;
    int prio;
    bool force, kicked;
  } cases[] = {
      {"forced sync raises a swept folder", J(3, "sync:Archive"), J(2, "sync:Archive", true), 2, true, false},
      {"kicked inbox raises a viewed inbox", J(2, "sync:INBOX"), J(1, "sync:INBOX", false, true), 1, false, true},
      {"marks only accumulate", J(1, "sync:INBOX", true, true), J(3, "sync:INBOX"), 1, true, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobQueue q;
    // Only the first job carries this mark, so it would be lost if push replaced the waiting job
    // instead of merging into it.
    c.first.retried = true;
    // Takes arrival number 1, so the job under test gets 2, and a second push that was stored anew
    // would show up as 3.
    q.push(J(2, "before"));
    q.push(c.first);
    (void)q.notify().TryReceive();
    q.push(c.second);
    // A merge adds no job and does not wake the scheduler.
    EXPECT_FALSE(q.notify().TryReceive());
    auto w = q.waiting();
    ASSERT_EQ(w.size(), 2u);
    const Job& m = w[0].key == c.first.key ? w[0] : w[1];
    EXPECT_EQ(m.prio, c.prio);
    EXPECT_EQ(m.force, c.force);
    EXPECT_EQ(m.kicked, c.kicked);
    EXPECT_EQ(m.seq, 2u);  // keeps its place
    EXPECT_TRUE(m.retried);  // its own retried mark
  }
}

TEST(JobQueue, EqualPrioritiesKeepTheirPlaceAfterAMerge) {
  JobQueue q;
  q.push(J(3, "sync:A"));
  q.push(J(2, "sync:B"));
  q.push(J(2, "sync:A"));  // A moves up to 2 but arrived first
  EXPECT_EQ(Drain(q), (std::vector<std::string>{"sync:A", "sync:B"}));
}

TEST(JobQueue, APoppedJobNoLongerBlocksItsKey) {
  JobQueue q;
  q.push(J(0, "ops"));
  auto running = q.pop();
  ASSERT_TRUE(running);
  // The pop took the key out of the map, so this push adds a job with arrival number 2; the next
  // one finds it waiting and merges.
  q.push(J(0, "ops"));
  q.push(J(0, "ops"));
  EXPECT_EQ(q.waiting().size(), 1u);
  auto next = q.pop();
  ASSERT_TRUE(next);
  EXPECT_GT(next->seq, running->seq);
  EXPECT_FALSE(q.pop());
}

}  // namespace
}  // namespace orvesta::engine
