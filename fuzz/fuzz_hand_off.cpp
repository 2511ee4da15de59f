// A later start's message on the instance socket: its frame and its records.

#include "fuzz/fuzz_support.h"
#include "host/hand_off.h"

using namespace orvelle;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray bytes = fuzz::bytesOf(data, size);
    qsizetype whole = 0;
    const HandOffFrame frame = handOffFrame(bytes, &whole);
    fuzz::check(frame != HandOffFrame::Complete ||
                (whole >= 8 && whole <= bytes.size() && whole <= kHandOffMaxBytes));
    const std::optional<HandOff> handOff = decodeHandOff(bytes);
    fuzz::check(!handOff || (frame == HandOffFrame::Complete && whole == bytes.size()));
    if (handOff) {
        for (const QString& file : handOff->files)
            fuzz::check(file.startsWith(u'/'));
        // What was read is sent again the same way.
        fuzz::check(decodeHandOff(encodeHandOff(*handOff)) == handOff);
    }
    // Every prefix of a message is either incomplete or already wrong.
    if (frame == HandOffFrame::Complete && whole > 0)
        fuzz::check(handOffFrame(QByteArrayView(bytes).first(whole - 1)) != HandOffFrame::Complete);
    return 0;
}
