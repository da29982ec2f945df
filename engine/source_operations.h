#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>

#include "engine/error_code.h"
#include "engine/lock_free_thread_safe_object_bank.h"
#include "engine/source_config.h"

namespace vantor {

class DirectiveSoundSource;

// The source operations that every context shares: how a record's fields and a single property reach a
// live source. Control thread.

// The direct-path law of attenuation modes 0 and 1: 1 at every distance.
float ConstantAttenuation(float distance, float minDistance, float maxDistance);

// Sets a source's two distance laws by attenuation mode; in mode 3 the host's functions are taken only
// where takeDirect and takeReflection say, and a missing direct function answers -1005.
int ApplyAttenuationMode(DirectiveSoundSource& source, std::int32_t mode, AttenuationFunction direct,
                         AttenuationFunction reflection, bool takeDirect, bool takeReflection);

// Whether a new source may be built from record: 0, or -1005 for a null record, a position, front or
// up that is not finite, a front of no length, or attenuation mode 3 without a direct-path function. Every context's AddSource
// asks it before it creates anything.
int CheckNewSourceRecord(const SourceConfig* record);

// Applies the masked fields of a whole record to the live source, the pose first and the distance laws
// before the distances they are handed. -1005, nothing applied, when the pose is masked (0x2 or 0x4:
// both rebuild it from position, front and up) and one of the three is not finite or the front has no
// length; -1005 for attenuation mode 3 without a direct-path function (what came before stays applied).
// An up along the front (or of no length) is replaced, in the live pose only, by the world axis least
// along the front.
int ApplySourceConfig(DirectiveSoundSource& source, const SourceConfig& record, std::uint32_t mask);

// Whether the directivity property reaches the live source (free field) or only the stored record
// (environmental acoustics, whose room paths follow the directivity of whole records only).
enum class LiveDirectivity { FromProperty, FromRecordOnly };

// Writes one property into the stored record, and into the live source where the field lives there
// too. code must be one of the fourteen single-bit codes; value holds that code's type. A position,
// front or up that is not finite, or a front of no length, answers -1005 and changes nothing.
int ApplySourceProperty(SourceConfig& record, DirectiveSoundSource& source, SourcePropertyCode code,
                        const void* value, LiveDirectivity directivity);

// The codes whose refusal by ApplySourceProperty leaves the record as it was, so a context stores nothing.
constexpr bool IsPoseProperty(SourcePropertyCode code) {
  return code == SourcePropertyCode::Position || code == SourcePropertyCode::Orientation;
}

// The source table of a context's control side, by source id.
using SourceTable = std::unordered_map<int, std::shared_ptr<DirectiveSoundSource>>;

// Enters source into the table under id for as long as create (which builds the processor at id, or
// starts its creator, and answers whether it did) does not fail: a creation that answers false or throws
// takes the entry out again, so the table never keeps a source without a processor to come. The
// exception goes on to the caller.
template <typename Create>
bool EnterSourceWhileCreating(SourceTable& sources, int id, std::shared_ptr<DirectiveSoundSource> source,
                              Create create) {
  sources[id] = std::move(source);
  bool created = false;
  try {
    created = create();
  } catch (...) {
    sources.erase(id);
    throw;
  }
  if (!created) sources.erase(id);
  return created;
}

// Takes a source out of its context's table and frees its processor's slot, at once or on a remover
// thread; -1001 for an id not in the table, or whose processor is still being built. A source whose
// asynchronous creation failed (its slot stays empty for good) is removed like any other. Retired
// processors that no reader holds any more go first.
// The source of an id, empty when the table has none.
inline std::shared_ptr<DirectiveSoundSource> FindSource(const SourceTable& sources, int sourceId) {
  const auto found = sources.find(sourceId);
  return found == sources.end() ? nullptr : found->second;
}

// The processor of a source that the table holds: empty when the table has no such source or the bank
// no processor for it (yet). The processor holds the source itself.
template <typename Processor>
std::shared_ptr<Processor> FindSourceProcessor(const SourceTable& sources,
                                               const std::shared_ptr<LockFreeThreadSafeObjectBank<Processor>>& bank,
                                               int sourceId) {
  if (!sources.contains(sourceId)) return {};
  return LockFreeThreadSafeObjectBank<Processor>::Get(bank, sourceId);
}

template <typename Processor>
int RemoveSourceAndProcessor(SourceTable& sources, const std::shared_ptr<LockFreeThreadSafeObjectBank<Processor>>& bank,
                             int sourceId, bool async) {
  if (!sources.contains(sourceId)) return ToResult(ErrorCode::SourceNotFound);
  // A source whose creation failed on its creator thread has no processor, but its slot must be freed.
  if (!LockFreeThreadSafeObjectBank<Processor>::Get(bank, sourceId) && !bank->CreationFailed(sourceId)) {
    return ToResult(ErrorCode::SourceNotFound);
  }
  sources.erase(sourceId);
  bank->ReleaseRetired();
  if (async) {
    bank->RemoveAsync(sourceId);
  } else {
    bank->Remove(sourceId);
  }
  return ToResult(ErrorCode::Success);
}

}  // namespace vantor
