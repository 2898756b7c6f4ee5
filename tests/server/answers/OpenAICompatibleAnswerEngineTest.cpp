#include "OpenAICompatibleAnswerEngine.h"
#include "AnswerEngineFactory.h"
#include "AnswerRun.h"
#include "FakeBackend.h"
#include "Log.h"
#include "QtPrinters.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <gtest/gtest.h>

using namespace ravlet::server;
using namespace Qt::StringLiterals;

namespace {

const QByteArray completions = "/v1/chat/completions";

// One streamed piece of the answer; test texts hold no characters JSON would escape.
QByteArray delta(const char* content)
{
    return QByteArray(R"(data: {"choices":[{"index":0,"delta":{"content":")") + content
           + "\"}}]}\n\n";
}

AnswerRequest sampleRequest()
{
    AnswerRequest request;
    request.question = u"How would you scale the billing service?"_s;
    request.recentTranscript = {u"Interviewer: Thanks for joining."_s, u"You: Glad to be here."_s};
    request.resumeText = u"Led the billing migration to Kubernetes."_s;
    request.jobDescriptionText = u"Platform engineer for payments."_s;
    request.outputLanguage = u"de-DE"_s;
    return request;
}

FakeBackend::Response reply(int status, const QByteArray& contentType, const QByteArray& body,
                            bool closeMidBody = false)
{
    auto response = FakeBackend::Response::json(status, body);
    response.headers = {{"Content-Type", contentType}};
    response.closeMidBody = closeMidBody;
    return response;
}

} // namespace

// The request that reaches the server: path, headers and a prompt that carries everything
// the model needs to know. Pieces come 30 ms apart, and the first chunk must be passed on
// before the server has written the last. Every form of the base URL reaches the same path.
// (No URL at all means the offline draft: the whole-product test's.)
TEST(OpenAICompatibleAnswerEngineTest, StreamsDeltasAsTheyArriveWithTheWholeRequest)
{
    for (const char* suffix : {"", "/", "/v1", "/v1/"}) {
        SCOPED_TRACE(suffix);
        FakeBackend server;
        server.setRoute(
            "POST", completions,
            FakeBackend::Response::stream(
                {"data: {\"choices\":[{\"delta\":{\"role\":\"assistant\"}}]}\n\n",
                 delta("I would "), ": keep-alive\n\n", delta("shard it."), "data: [DONE]\n\n"},
                30));
        const auto engine =
            makeAnswerEngine({server.origin() + QLatin1String(suffix), u"llama3"_s, u"sk-test"_s});
        int piecesAtFirstChunk = -1;
        const auto outcome = runAnswer(*engine, sampleRequest(), [&](AnswerOutcome& o) {
            if (o.chunks.size() == 1)
                piecesAtFirstChunk = server.piecesSent();
        });
        EXPECT_TRUE(outcome.error == QString() && outcome.doneCalls == 1) << outcome.doneCalls;
        EXPECT_EQ(outcome.chunks, (QStringList{u"I would "_s, u"shard it."_s}));
        EXPECT_LT(piecesAtFirstChunk, 5);

        ASSERT_EQ(server.requestCount("POST", completions), 1);
        const auto request = server.requests("POST", completions).first();
        EXPECT_EQ(request.header("authorization"), "Bearer sk-test");
        // The user's documents and the conversation reach the model.
        const auto body = QJsonDocument::fromJson(request.body).object();
        const auto system = body[u"messages"_s][0][u"content"_s].toString();
        for (const auto& expected :
             {u"Led the billing migration to Kubernetes."_s, u"Platform engineer for payments."_s,
              u"Interviewer: Thanks for joining.\nYou: Glad to be here."_s, u"German"_s})
            EXPECT_TRUE(system.contains(expected)) << expected.toStdString();
        EXPECT_EQ(body[u"messages"_s][1][u"content"_s].toString(), sampleRequest().question);
    }
}

// How each answer ends, and what its error says. A refused key is often quoted back, whole or
// masked in the middle; the message goes to the client and to the log, and neither may carry any
// of it.
TEST(OpenAICompatibleAnswerEngineTest, EndsAsTheServerDidAndErrorsNeverCarryTheKey)
{
    const auto key = u"sk-proj-Q7fA93kLmZx0pW2vRt8Yb"_s;
    const auto sent = delta("Part one, ") + delta("part two");
    const struct {
        const char* name;
        std::optional<FakeBackend::Response> reply; // none: nothing listens at the address
        QStringList chunks;
        const char* errorContains; // empty: a normal end
        bool withKey = false;
    } cases[] = {
        // clang-format off
        // Garbage lines are skipped, and an end without [DONE] is a normal end.
        {"garbage lines",
         FakeBackend::Response::stream({"data: {not json\n", "data: 42\n",
             "data: {\"choices\":[]}\n",
             "data: {\"choices\":[{\"delta\":{\"content\":7}}]}\n", "garbage\n", "\n", "data:{\"choices\":[{\"delta\":{\"content\":\"ok\"}}]}\r\n",
             "data: {\"choi", "ces\":[{\"delta\":{\"content\":\"!\"}}]}\n"}),
         {u"ok"_s, u"!"_s}, ""},
        // Half of the announced body.
        {"closed mid-stream", reply(200, "text/event-stream", sent + sent, true), {u"Part one, "_s, u"part two"_s}, "broke off the answer"},
        {"error event mid-stream", FakeBackend::Response::stream({delta("Start"), "data: {\"error\":{\"message\":\"out of memory\"}}\n\n", delta("never")}),
         {u"Start"_s}, "stopped the answer: out of memory"},
        {"a page that is not a model server", reply(200, "text/html", "<html><body>Welcome</body></html>"), {}, "sent no completion"},
        {"a server that ignores streaming", reply(200, "application/json",
             "{\"choices\":[{\"message\":{\"role\":\"assistant\",\n\"content\":\"Whole answer.\"}}]}"), {u"Whole answer."_s}, ""},
        {"a refused connection", std::nullopt, {}, "Cannot reach the model server at"},
        {"whole key in an OpenAI error", FakeBackend::Response::json(401, R"({"error":{"message":"Incorrect API key provided: sk-proj-Q7fA93kLmZx0pW2vRt8Yb. You can find your API key at your account page."}})"),
         {}, "Incorrect API key provided: [key]. You can find", true},
        {"masked key", FakeBackend::Response::json(401, R"({"error":{"message":"Incorrect API key provided: sk-proj-*************Rt8Yb."}})"),
         {}, "HTTP 401", true},
        {"key quoted in an error event", FakeBackend::Response::stream({delta("Start"), "data: {\"error\":\"key 'sk-proj-Q7fA93kLmZx0pW2vRt8Yb' expired\"}\n\n"}),
         {u"Start"_s}, "stopped the answer: key '[key]' expired", true},
        {"plain text echoing the header", reply(403, "text/plain", "Forbidden: Authorization: Bearer sk-proj-Q7fA93kLmZx0pW2vRt8Yb"),
         {}, "Bearer [key]", true},
        // clang-format on
    };
    QStringList logged;
    const auto previous = setLogSink([&](const QString& line) { logged << line; });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<FakeBackend> server(std::in_place);
        const auto origin = server->origin();
        if (c.reply)
            server->setRoute("POST", completions, *c.reply);
        else
            server.reset();
        OpenAICompatibleAnswerEngine engine(origin, u"llama3"_s, c.withKey ? key : QString());
        const auto loggedBefore = logged.size();
        const auto outcome = runAnswer(engine, sampleRequest());
        EXPECT_TRUE(!c.withKey || logged.size() > loggedBefore) << "a refused key is logged";
        EXPECT_EQ(outcome.chunks, c.chunks);
        EXPECT_EQ(outcome.doneCalls, 1);
        ASSERT_TRUE(outcome.error);
        const auto expected = QString::fromUtf8(c.errorContains);
        EXPECT_EQ(outcome.error->isEmpty(), expected.isEmpty()) << outcome.error->toStdString();
        // Every failure names the model server, so the operator knows where to look.
        EXPECT_TRUE(expected.isEmpty()
                    || (outcome.error->contains(expected) && outcome.error->contains(origin)))
            << outcome.error->toStdString();
        EXPECT_TRUE(
            !server || c.withKey
            || server->requests("POST", completions).first().header("authorization").isEmpty());
        for (const auto& text : {*outcome.error, logged.value(logged.size() - 1)}) {
            EXPECT_FALSE(text.contains(u"Q7fA93"_s) || text.contains(u"sk-proj"_s)
                         || text.contains(u"Rt8Yb"_s))
                << text.toStdString();
        }
    }
    setLogSink(previous);
}

TEST(OpenAICompatibleAnswerEngineTest, CancelClosesTheConnectionAndSilencesTheAnswer)
{
    FakeBackend server;
    server.setRoute("POST", completions,
                    FakeBackend::Response::stream(
                        {delta("one"), delta("two"), delta("three"), "data: [DONE]\n\n"}, 50));
    OpenAICompatibleAnswerEngine engine(server.origin(), {}, {});
    QStringList chunks;
    int doneCalls = 0;
    AnswerEngine::Handle handle;
    handle = engine.answer(
        sampleRequest(),
        [&](const QString& chunk) {
            chunks << chunk;
            handle.cancel();
        },
        [&](const QString&) { ++doneCalls; });
    // The model server should stop generating: it never gets to write its last piece.
    EXPECT_FALSE(QTest::qWaitFor([&] { return server.piecesSent() == 4; }, 500));
    drainEvents();
    EXPECT_TRUE(chunks == QStringList{u"one"_s} && doneCalls == 0)
        << chunks.join(u',').toStdString() << doneCalls;
    handle.cancel(); // after the end: harmless
}
