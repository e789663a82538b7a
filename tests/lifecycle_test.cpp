// Resource life cycles over small command graphs written as text: "A:R; B<-A; C<-B:R" is three
// commands, B waiting for A and C for B, with A and C using resource R.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "batch_env.h"
#include "rt_batch_cmd.h"
#include "rt_event.h"
#include "rt_lifecycle.h"
#include "rt_lom_range.h"

namespace {

// Which resources each command uses, for the predicate.
std::map<_rt_event*, std::set<cl_mem>> g_uses;
// An event missing from the table gets an empty set from operator[], so it counts as using
// nothing.
bool usesResource(_rt_event* ev, cl_mem r) { return g_uses[ev].count(r) != 0; }

// A test calls graph first and compute after it, because compute walks the batch that the latest
// graph left in b_. Events and resource lists pile up in the fixture until TearDown.
class LifeCycles : public BatchEnv {
 protected:
  // Gives back the extra reference that graph took on each event. The table is keyed by record
  // pointers, so it is emptied here and no entry outlives its test.
  void TearDown() override {
    for (cl_event e : events_) EXPECT_EQ(rtReleaseBatchEvent(e), CL_SUCCESS);
    g_uses.clear();
    for (auto& kv : lists_) _rtDestroyResourceList(kv);
    BatchEnv::TearDown();
  }

  // Builds the graph in a fresh batch; resources are named by single letters in `resources`.
  void graph(const std::string& text, const std::map<std::string, cl_mem>& resources) {
    // The number of events so far makes the name differ between graphs of one test: the first is
    // g0, and after a graph of three commands the next is g3.
    b_ = batch(("g" + std::to_string(events_.size())).c_str());
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ';')) {
      item.erase(0, item.find_first_not_of(' '));
      // The name ends at the first '<' or ':'. For a bare "A" the search gives npos and substr
      // takes the whole item.
      std::string name = item.substr(0, item.find_first_of("<:"));
      std::vector<cl_event> waits;
      std::set<cl_mem> uses;
      size_t arrow = item.find("<-");
      size_t colon = item.find(':');
      if (arrow != std::string::npos) {
        // The wait names lie between the arrow and the colon, or run to the end without one. In
        // "C<-A,B:R" the arrow is at 1 and the colon at 6, so 6 - 1 - 2 = 3 characters, "A,B", are
        // taken. A command must be written before those that wait for it, since at() throws on an
        // unknown name.
        std::stringstream ws(item.substr(arrow + 2, colon == std::string::npos ? std::string::npos : colon - arrow - 2));
        std::string w;
        while (std::getline(ws, w, ',')) waits.push_back(byName_.at(w));
      }
      // Each character after the colon is one resource, so no separator is allowed here, and a
      // letter absent from the map throws.
      if (colon != std::string::npos)
        for (char c : item.substr(colon + 1)) uses.insert(resources.at(std::string(1, c)));
      cl_int err = 1;
      cl_event e = rtCreateBatchCmdEvent(ctx_, b_, CL_COMMAND_MARKER, &err);
      ASSERT_EQ(err, CL_SUCCESS);
      ASSERT_EQ(_rtSetupBatchEventWaitList(e, static_cast<uint32_t>(waits.size()), waits.empty() ? nullptr : waits.data()),
                CL_SUCCESS);
      ASSERT_EQ(_rtAddBatchEventToBatch(b_, e), CL_SUCCESS);
      // This reference belongs to events_ and is paired with the release in TearDown.
      ASSERT_EQ(rtRetainBatchEvent(e), CL_SUCCESS);
      events_.push_back(e);
      byName_[name] = e;
      // Keyed by the record, not the cl_event, because the predicate is handed records.
      g_uses[rtGetEventRecord(e)] = uses;
    }
  }

  std::map<cl_mem, _lifecycle> compute(const std::vector<cl_mem>& resources) {
    _rt_resource_list* list = static_cast<_rt_resource_list*>(rtMemAlloc(sizeof(_rt_resource_list)));
    lists_.push_back(list);
    for (cl_mem r : resources) _rtAddResourceToList(list, r);
    std::map<cl_mem, _lifecycle> out;
    _rt_batch* r = rec(b_);
    // The wait and notify getters supply the graph's edges in both directions. A failure is only
    // recorded, so the caller still gets the map and can report what it holds.
    EXPECT_TRUE(rtComputeResourceLifeCycles(r->cmd_list->first, r->num_node, list, list->count, rtGetEventWaitEventList,
                                            rtGetEventNotifyEventList, usesResource, &out));
    return out;
  }

  // Keeps the given order, which matters because the tests compare whole vectors.
  std::vector<cl_event> named(std::initializer_list<const char*> names) {
    std::vector<cl_event> v;
    for (const char* n : names) v.push_back(byName_.at(n));
    return v;
  }

  cl_batch_zrv b_ = nullptr;
  std::vector<cl_event> events_;
  // Names stay from one graph to the next, so a test that builds several graphs clears this first;
  // otherwise a wait could resolve to an event of an earlier batch.
  std::map<std::string, cl_event> byName_;
  std::vector<_rt_resource_list*> lists_;
};

TEST_F(LifeCycles, SmallGraphs) {
  cl_mem r = buffer(64);
  struct Case {
    const char* graph;
    std::vector<const char*> start, end;
  };
  // Users are judged by dependency paths, not by direct neighbours: in the fourth case C and E do
  // not use R, yet B is the only start and D the only end. The last case has no user at all and
  // still expects an entry, with both lists empty.
  const Case cases[] = {
      {"A:R; B<-A; C<-B:R", {"A"}, {"C"}},
      {"A:R; B:R", {"A", "B"}, {"B", "A"}},  // ends come from the backward pass
      {"A:R; B<-A:R; C<-A:R", {"A"}, {"C", "B"}},
      {"A; B<-A:R; C<-B; D<-C:R; E<-D", {"B"}, {"D"}},
      {"A:R; B:R; C<-A,B:R", {"A", "B"}, {"C"}},
      {"A; B", {}, {}},
  };
  for (const Case& c : cases) {
    byName_.clear();
    graph(c.graph, {{"R", r}});
    std::map<cl_mem, _lifecycle> out = compute({r});
    // Must come before out[r] is read, since operator[] would add an empty entry and hide a
    // missing one.
    ASSERT_EQ(out.count(r), 1u) << c.graph;
    std::vector<cl_event> start, end;
    for (const char* n : c.start) start.push_back(byName_.at(n));
    for (const char* n : c.end) end.push_back(byName_.at(n));
    EXPECT_EQ(out[r].start, start) << c.graph;
    EXPECT_EQ(out[r].end, end) << c.graph;
  }
}

// A parent range's entry also lists its sub-range's users, after its own.
TEST_F(LifeCycles, SubRangeUsersReachTheParent) {
  cl_mem parent = buffer(256, CL_MEM_READ_WRITE | CL_MEM_ALLOC_ON_IKU_L1_ZRV);
  cl_mem sub = this->sub(parent, 64, 64);
  // A uses only the parent and B only the sub-range. B waits for A but is still expected among the
  // parent's starts, and A among its ends, so the two sets of users are joined without being
  // reduced to one chain.
  graph("A:P; B<-A:S", {{"P", parent}, {"S", sub}});
  std::map<cl_mem, _lifecycle> out = compute({parent, sub});
  EXPECT_EQ(out[parent].start, named({"A", "B"}));
  EXPECT_EQ(out[parent].end, named({"A", "B"}));
  EXPECT_EQ(out[sub].start, named({"B"}));
  EXPECT_EQ(out[sub].end, named({"B"}));
}

// A chain of 300 users: the count along a path does not wrap at 256.
TEST_F(LifeCycles, LongChainsKeepTheirEnds) {
  cl_mem r = buffer(64);
  std::string text = "C0:R";
  // Adds "; C1<-C0:R" and so on up to C299. A count kept in eight bits would reach 300 - 256 = 44
  // at the end of the chain.
  for (int i = 1; i < 300; ++i) text += "; C" + std::to_string(i) + "<-C" + std::to_string(i - 1) + ":R";
  graph(text, {{"R", r}});
  std::map<cl_mem, _lifecycle> out = compute({r});
  EXPECT_EQ(out[r].start, named({"C0"}));
  EXPECT_EQ(out[r].end, named({"C299"}));
}

// Each refused call has a null argument: the first command, the list, the notify getter or the
// output map. The last call reuses the same map with complete inputs.
TEST_F(LifeCycles, MissingInputs) {
  cl_mem r = buffer(64);
  graph("A:R", {{"R", r}});
  _rt_batch* b = rec(b_);
  std::map<cl_mem, _lifecycle> out;
  _rt_resource_list empty{};
  EXPECT_FALSE(rtComputeResourceLifeCycles(nullptr, 0, &empty, 0, rtGetEventWaitEventList, rtGetEventNotifyEventList,
                                           usesResource, &out));
  EXPECT_FALSE(rtComputeResourceLifeCycles(b->cmd_list->first, 1, nullptr, 0, rtGetEventWaitEventList,
                                           rtGetEventNotifyEventList, usesResource, &out));
  EXPECT_FALSE(rtComputeResourceLifeCycles(b->cmd_list->first, 1, &empty, 0, rtGetEventWaitEventList, nullptr,
                                           usesResource, &out));
  EXPECT_FALSE(rtComputeResourceLifeCycles(b->cmd_list->first, 1, &empty, 0, rtGetEventWaitEventList,
                                           rtGetEventNotifyEventList, usesResource, nullptr));
  // Results are added to what an entry already holds.
  out[r].start.push_back(nullptr);
  _rt_resource_list* list = static_cast<_rt_resource_list*>(rtMemAlloc(sizeof(_rt_resource_list)));
  lists_.push_back(list);
  _rtAddResourceToList(list, r);
  EXPECT_TRUE(rtComputeResourceLifeCycles(b->cmd_list->first, 1, list, 1, rtGetEventWaitEventList,
                                          rtGetEventNotifyEventList, usesResource, &out));
  // The null entry placed beforehand keeps its position and A is appended, so a caller that wants
  // only new results must pass a map without old entries.
  EXPECT_EQ(out[r].start, (std::vector<cl_event>{nullptr, byName_.at("A")}));
}

}  // namespace
