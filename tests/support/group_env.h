// Shared fixture of the batch-group tests: batches marked finalized (batch finalization is not
// part of these tests), groups made and released through the runtime functions, and the
// instance behind a group event.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include <CL/cl.h>
#include <CL/cl_ext_zrv.h>

#include "batch_env.h"
#include "rt_batch_group.h"
#include "rt_event.h"

class GroupEnv : public BatchEnv {
 protected:
  void TearDown() override {
    for (auto it = groups_.rbegin(); it != groups_.rend(); ++it) EXPECT_EQ(rtReleaseBatchGroup(*it), CL_SUCCESS);
    groups_.clear();
    BatchEnv::TearDown();
  }

  // A batch in the state finalization leaves it in.
  cl_batch_zrv finalized(const char* name) {
    cl_batch_zrv b = batch(name);
    if (b) rec(b)->scheduler.validate_status = RT_BATCH_VALIDATE_FINALIZED;
    return b;
  }
  cl_batch_group_zrv group(const char* name = "group") {
    cl_int err = 1;
    cl_batch_group_zrv g = rtCreateBatchGroup(ctx_, name, nullptr, &err);
    EXPECT_EQ(err, CL_SUCCESS) << name;
    if (g) groups_.push_back(g);
    return g;
  }
  // Forgets a group the test released itself.
  void releasedGroup(cl_batch_group_zrv g) { ozForget(groups_, g); }
  // Adds the batch after the listed group events; the application's reference on the new event
  // is given back at once unless the test asks for it.
  cl_event add(cl_batch_group_zrv g, cl_batch_zrv b, std::vector<cl_event> waits = {}, bool keep = false) {
    cl_event ev = nullptr;
    EXPECT_EQ(rtAddBatchToBatchGroup(g, b, static_cast<uint32_t>(waits.size()), waits.empty() ? nullptr : waits.data(),
                                     &ev),
              CL_SUCCESS);
    if (ev && !keep) {
      EXPECT_EQ(rtReleaseBatchGroupEvent(ev), CL_SUCCESS);
    }
    return ev;
  }
  static _rt_batch_group* grec(cl_batch_group_zrv g) { return rtGetBatchGroup(g); }
  static _rt_batch_instance* inst(cl_event ev) { return rtGroupEventInstance(rtGetEventRecord(ev)); }
  static cl_uint batchRefs(cl_batch_zrv b) { return info<cl_uint>(b, CL_BATCH_REFERENCE_COUNT_ZRV); }

  std::vector<cl_batch_group_zrv> groups_;
};
