// The conflict manager's commit journal from input bytes: the parser accepts only whole journals, and
// whatever it accepts writes back into a journal that parses to the same records. The seeds are a
// pending and a committed journal written by ConflictManager::Journal::Serialise.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Operations/ConflictManager.h"

namespace {

bool SameItems(const std::vector<ConflictManager::Journal::Item>& a, const std::vector<ConflictManager::Journal::Item>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].folder != b[i].folder || a[i].path != b[i].path) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  ConflictManager::Journal journal;
  const bool parsed = journal.Parse(text);
  if (parsed != ConflictManager::ParseJournalText(text)) abort();
  if (!parsed) return 0;
  ConflictManager::Journal again;
  if (!again.Parse(journal.Serialise())) abort();
  if (again.committed != journal.committed || again.renames.size() != journal.renames.size() ||
      !SameItems(again.created, journal.created) || !SameItems(again.deletions, journal.deletions))
    abort();
  for (size_t i = 0; i < journal.renames.size(); ++i) {
    if (again.renames[i].from != journal.renames[i].from || again.renames[i].to != journal.renames[i].to) abort();
  }
  return 0;
}
