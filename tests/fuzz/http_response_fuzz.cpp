// A station's answer as the client receives it: the input's first byte sets the size of the
// pieces the bytes arrive in, the second how often the rest is sent in a row (so answers pass
// the bound). The collector keeps exactly the first bytes up to its bound; the verdict on what
// it kept is the same however the bytes were cut, and names a code that stands in the text.
#include "management/HttpResponse.h"

#include "FuzzSupport.h"

#include <algorithm>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    kivfuzz::quietLogs();
    kivfuzz::Input input(data, size);
    const int piece = input.u8() % 200 + 1;
    const int repeats = input.u8() % 8 + 1;
    const QByteArray answer = input.rest();

    kiv::HttpResponse response;
    QByteArray sent;
    for (int r = 0; r < repeats; ++r) {
        for (int at = 0; at < answer.size(); at += piece) {
            const int n = std::min(piece, answer.size() - at);
            response.append(answer.constData() + at, n);
            sent.append(answer.constData() + at, n);
        }
    }
    kivfuzz::check(response.received() == sent.size(), "every byte counted");
    kivfuzz::check(response.kept() == sent.left(kiv::HttpResponse::maxKept), "the first bytes kept, up to the bound");

    kiv::HttpResponse whole;
    whole.append(sent);
    const kiv::HttpResponse::Status status = kiv::HttpResponse::evaluate(response.kept());
    const kiv::HttpResponse::Status again = kiv::HttpResponse::evaluate(whole.kept());
    kivfuzz::check(status.verdict == again.verdict && status.code == again.code, "verdict independent of the pieces");
    const bool success = response.isSuccess(kiv::LoggerRepository::getLogger("fuzz.http"));
    kivfuzz::check(success == (status.verdict == kiv::HttpResponse::Status::Success), "isSuccess is the verdict");
    if (status.verdict != kiv::HttpResponse::Status::NoStatusLine) {
        const QByteArray kept = response.kept();
        const QByteArray text = kept.left(int(qstrnlen(kept.constData(), uint(kept.size()))));
        kivfuzz::check(!status.code.isEmpty() && text.contains(" " + status.code.toLatin1() + " "), "code from the text",
                       text.left(200));
        if (status.verdict == kiv::HttpResponse::Status::Success) {
            const int code = status.code.toInt();
            kivfuzz::check(code >= 200 && code <= 299, "success only for 2xx");
        }
    }
    return 0;
}
