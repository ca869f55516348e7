#pragma once
#include "aLink.h"

// Releases a test's hold on a link when the scope ends, so that a test that fails while it
// holds one (an ASSERT returns early) leaves no link running behind its report. The test
// still releases it by hand where the release is what it checks: aLink_Destroy clears the
// reference, and nothing is left to do here.
class HeldLink {
 public:
  explicit HeldLink(aLinkRef& ref) : ref_(ref) {}
  ~HeldLink() {
    if (ref_ != 0) aLink_Destroy(&ref_);
  }
  HeldLink(const HeldLink&) = delete;
  HeldLink& operator=(const HeldLink&) = delete;

 private:
  aLinkRef& ref_;
};
