// SPDX-License-Identifier: MIT
#include "exchange/answers.h"

#include <algorithm>

#include "exchange/exchange.h"
#include "text/json_objects.h"
#include "exchange/messages.h"
#include "exchange/output.h"

int answer_report(InFlight &run, const unsigned char (&report)[REPORT_LEN])
{
    ExchangeAnswers *a = run.params.answers;
    if (a == nullptr)
        return reply_put(run.held, report);
    if (a->records) {
        // The end-of-reply report ends the records; it holds none.
        unsigned char data[REPORT_LEN];
        std::copy(report, report + REPORT_LEN, data);
        if (isNAK(data, REPORT_LEN) == 0 && !keep_report(a->kept, report))
            say(run.params, "%s", RECORDS_PAST_LIMIT);
        return 0;
    }
    const int r = a->json ? reply_put_text(run.held, report_object(a->reader, report)) : reply_put(run.held, report);
    if (r < 0)
        a->output_failed = true;
    return r;
}

int finish_answers(ExchangeAnswers &a, int result, int signal)
{
    if (a.records && !a.output_failed && print_records(a.kept, a.json, a.reader, a.named) < 0) {
        a.output_failed = true;
        result = -1;
    }
    if (!a.json || a.output_failed)
        return result;
    const int status = signal != 0 ? 128 + signal : result & 0xff;
    const int err = put_out(end_object(a.reader, status, a.messages));
    if (err == 0)
        return result;
    report_output_error(err);
    return -1;
}
