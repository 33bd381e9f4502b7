// The "FZHV" view and the keyframe completion: a keyframe completed with the sets it carries must
// read back with both in its header and the same access unit.
#include "net/FzhvView.hpp"

#include <cstddef>
#include <cstdint>

using namespace tevorin::net;

namespace {

tevorin::util::Bytes copyOf(tevorin::util::ByteView view) {
    return tevorin::util::Bytes(view.begin(), view.end());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const tevorin::util::ByteView input(data, size);
    const auto view = FzhvView::parse(input);
    if (!view) return 0;
    if (view->isKeyframe != FzhvView::isKeyframePacket(input) || !FzhvView::isFzhv(input)) __builtin_trap();
    if (FzhvView::headerSize + view->sps.size() + view->pps.size() + view->avcc.size() != size) __builtin_trap();
    const auto sets = view->parameterSets();
    const auto rebuilt = completeParameterSets(*view, sets);
    if (!rebuilt) return 0; // complete already, a set unknown, or one too long for the header
    const auto again = FzhvView::parse(*rebuilt);
    if (!again || !again->isKeyframe || again->headerLacksParameterSet) __builtin_trap();
    if (copyOf(again->sps) != *sets.sps || copyOf(again->pps) != *sets.pps) __builtin_trap();
    if (copyOf(again->avcc) != copyOf(view->avcc)) __builtin_trap();
    return 0;
}
