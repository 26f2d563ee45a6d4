// Jobs and job graphs.
#include "Kestrune/Sys/Jobs.h"

#include <vector>

namespace Kestrune::Jobs {

// --- Job

Job::Job(int32_t count) : inputCount(count < 0 ? 0 : (count > kMaxInputs ? kMaxInputs : count)) {}

// Looks only at the first inputCount inputs, so a job that has none is ready at once.
bool Job::IsReady() const {
  for (int32_t i = 0; i < inputCount; ++i) {
    if (!inputs[i]) return false;
  }
  return true;
}

// The bound is kMaxInputs rather than inputCount; data set beyond inputCount is kept, but IsReady
// and Validate do not look at it.
void Job::SetInput(int32_t index, JobData* data) {
  if (index < 0 || index >= kMaxInputs) return;
  inputs[index] = data;
}

// --- JobGraph

struct JobGraph::Body {
  std::vector<RefPtr<Job>> jobs;
  std::vector<Link> links;
};

JobGraph::JobGraph() : body(new Body) {}

JobGraph::~JobGraph() { delete body; }

int32_t JobGraph::AddJob(const RefPtr<Job>& job) {
  if (!job) return -1;
  body->jobs.push_back(job);
  return static_cast<int32_t>(body->jobs.size() - 1);
}

RefPtr<Job> JobGraph::GetJob(int32_t index) const {
  if (index < 0 || index >= GetJobCount()) return nullptr;
  return body->jobs[index];
}

int32_t JobGraph::GetJobCount() const { return static_cast<int32_t>(body->jobs.size()); }

int32_t JobGraph::GetLinkCount() const { return static_cast<int32_t>(body->links.size()); }

// Keeps two rules: a job has at most one link out, and an input has at most one source, be it a
// link or data already set. A loop is not refused here but in Validate.
bool JobGraph::Connect(int32_t from, int32_t to, int32_t input) {
  const int32_t count = GetJobCount();
  if (from < 0 || from >= count || to < 0 || to >= count) return false;
  const Job& target = *body->jobs[to];
  if (input < 0 || input >= target.inputCount) return false;
  if (FindLinkFrom(from) != -1) return false;
  if (HasLinkInto(to, input)) return false;
  if (target.inputs[input]) return false;
  body->links.push_back(Link{from, to, input});
  return true;
}

// Returns the index of the target job, not of the link. The first match is the only one, as
// Connect allows a single link out.
int32_t JobGraph::FindLinkFrom(int32_t index) const {
  for (const Link& link : body->links) {
    if (link.from == index) return link.to;
  }
  return -1;
}

bool JobGraph::HasLinkInto(int32_t index, int32_t input) const {
  for (const Link& link : body->links) {
    if (link.to == index && link.input == input) return true;
  }
  return false;
}

// With at most one link out of each job the walk is a single path: it ends at a job without a link
// or comes back to one already visited.
bool JobGraph::HasCycleFrom(int32_t start) const {
  std::vector<bool> visited(body->jobs.size(), false);
  for (int32_t current = start; current != -1; current = FindLinkFrom(current)) {
    if (current < 0 || current >= GetJobCount()) return false;
    if (visited[current]) return true;
    visited[current] = true;
  }
  return false;
}

bool JobGraph::Validate() const {
  for (int32_t i = 0; i < GetJobCount(); ++i) {
    if (HasCycleFrom(i)) return false;
    const Job& job = *body->jobs[i];
    for (int32_t j = 0; j < job.inputCount; ++j) {
      const bool filled = static_cast<bool>(job.inputs[j]);
      // Each input needs exactly one source. Equal values mean it has both data and a link, or
      // neither, and would then be overwritten or never filled.
      if (filled == HasLinkInto(i, j)) return false;
    }
  }
  return true;
}

void JobGraph::LinkJobs() {
  for (const Link& link : body->links) {
    Job& source = *body->jobs[link.from];
    source.successor = body->jobs[link.to];
    source.successorInput = link.input;
  }
}

bool JobGraph::Submit(JobController& controller) {
  if (!Validate()) return false;
  LinkJobs();
  // The ready jobs are picked out before the first is submitted. Once jobs run, their outputs can
  // make a later source ready, and a test made then would queue it a second time.
  std::vector<RefPtr<Job>> ready;
  for (const Link& link : body->links) {
    const RefPtr<Job>& source = body->jobs[link.from];
    if (source->IsReady()) ready.push_back(source);
  }
  for (const RefPtr<Job>& job : ready) controller.Submit(job);
  return true;
}

}  // namespace Kestrune::Jobs
