#include "ServerOptions.h"

#include "Database.h"
#include "PasswordHasher.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QStandardPaths>
#include <QUrl>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

struct Option {
    QString name;
    QString environment;
    QString argument; // empty for a switch
    QString help;
};

const QList<Option>& options()
{
    static const QList<Option> list{
        {u"--listen"_s, u"RAVLET_LISTEN"_s, u"HOST:PORT"_s,
         u"Address to listen on (default 127.0.0.1:8787)."_s},
        {u"--database"_s, u"RAVLET_DATABASE"_s, u"PATH|URL"_s,
         u"SQLite file (default $XDG_DATA_HOME/RavletAI/server.sqlite) or postgresql://user:password@host:port/db."_s},
        {u"--llm-base-url"_s, u"RAVLET_LLM_BASE_URL"_s, u"URL"_s,
         u"OpenAI-compatible chat-completions server for answers; without it an offline engine drafts them."_s},
        {u"--llm-model"_s, u"RAVLET_LLM_MODEL"_s, u"NAME"_s, u"Model name sent to that server."_s},
        {u"--llm-api-key-file"_s, u"RAVLET_LLM_API_KEY_FILE"_s, u"PATH"_s,
         u"File holding the model server's API key (or set RAVLET_LLM_API_KEY)."_s},
        {u"--speech-endpoint"_s, u"RAVLET_SPEECH_ENDPOINT"_s, u"URL"_s,
         u"Origin of a recogniser that speaks Deepgram's streaming protocol (ws:// or wss://)."_s},
        {u"--speech-vendor"_s, u"RAVLET_SPEECH_VENDOR"_s, u"NAME"_s,
         u"deepgram, elevenlabs or openai: the vendor whose key mints speech tokens, when keys of several are given."_s},
        {u"--deepgram-key-file"_s, u"RAVLET_DEEPGRAM_API_KEY_FILE"_s, u"PATH"_s,
         u"File holding a Deepgram API key (or set RAVLET_DEEPGRAM_API_KEY)."_s},
        {u"--elevenlabs-key-file"_s, u"RAVLET_ELEVENLABS_API_KEY_FILE"_s, u"PATH"_s,
         u"File holding an ElevenLabs API key (or set RAVLET_ELEVENLABS_API_KEY)."_s},
        {u"--openai-key-file"_s, u"RAVLET_OPENAI_API_KEY_FILE"_s, u"PATH"_s,
         u"File holding an OpenAI API key (or set RAVLET_OPENAI_API_KEY)."_s},
        {u"--deepgram-url"_s, u"RAVLET_DEEPGRAM_URL"_s, u"URL"_s,
         u"Deepgram's API origin (default https://api.deepgram.com)."_s},
        {u"--elevenlabs-url"_s, u"RAVLET_ELEVENLABS_URL"_s, u"URL"_s,
         u"ElevenLabs' API origin (default https://api.elevenlabs.io)."_s},
        {u"--openai-url"_s, u"RAVLET_OPENAI_URL"_s, u"URL"_s,
         u"OpenAI's API origin (default https://api.openai.com)."_s},
        {u"--openai-stt-model"_s, u"RAVLET_OPENAI_STT_MODEL"_s, u"NAME"_s,
         u"OpenAI transcription model for clients (default gpt-4o-mini-transcribe)."_s},
        {u"--espeak-ng"_s, u"RAVLET_ESPEAK_NG"_s, u"PATH"_s,
         u"The espeak-ng program that speaks practice questions (default: espeak-ng on PATH)."_s},
        {u"--updates-dir"_s, u"RAVLET_UPDATES_DIR"_s, u"PATH"_s,
         u"Folder of update packages RavletAI-<version>*.tar.gz."_s},
        {u"--public-url"_s, u"RAVLET_PUBLIC_URL"_s, u"URL"_s,
         u"Origin clients reach this server at, for download links (behind a proxy)."_s},
        {u"--allowed-host"_s, u"RAVLET_ALLOWED_HOST"_s, u"NAME[,NAME...]"_s,
         u"Host names clients may use for this server (default: localhost and the host of --public-url; addresses always work)."_s},
        {u"--max-connections"_s, u"RAVLET_MAX_CONNECTIONS"_s, u"N"_s,
         u"Open connections in all, past which new ones get 503 (default: from the open-file limit, at most 16384)."_s},
        {u"--max-connections-per-address"_s, u"RAVLET_MAX_CONNECTIONS_PER_ADDRESS"_s, u"N"_s,
         u"Open connections from one client address (default 1024; a proxy on this machine is one address)."_s},
        {u"--signing-key-file"_s, u"RAVLET_SIGNING_KEY_FILE"_s, u"PATH"_s,
         u"Key that signs tokens; created if absent (default beside the SQLite file). Share it between servers."_s},
        {u"--no-local-sign-in"_s,
         u"RAVLET_NO_LOCAL_SIGN_IN"_s,
         {},
         u"Hide \"Continue on this computer\" (always hidden with --public-url or a --listen address other than loopback)."_s},
        {u"--no-sign-up"_s,
         u"RAVLET_NO_SIGN_UP"_s,
         {},
         u"No account can be created on the sign-in page; the operator creates them with --create-user."_s},
        {u"--create-user"_s,
         {},
         u"EMAIL"_s,
         u"Create an account with the password read from standard input, then exit."_s},
        {u"--no-offline-speech"_s,
         u"RAVLET_NO_OFFLINE_SPEECH"_s,
         {},
         u"Without --speech-endpoint, refuse speech instead of recognising English here."_s},
        {u"--no-telemetry"_s,
         u"RAVLET_NO_TELEMETRY"_s,
         {},
         u"Turn telemetry off for every client."_s},
        {u"--max-answer-streams"_s, u"RAVLET_MAX_ANSWER_STREAMS"_s, u"N"_s,
         u"Answers one user may have streaming at once (default 4)."_s},
        {u"--max-answers-per-minute"_s, u"RAVLET_MAX_ANSWERS_PER_MINUTE"_s, u"N"_s,
         u"Answers one user may start per minute (default 60)."_s},
        {u"--max-speech-tokens-per-minute"_s, u"RAVLET_MAX_SPEECH_TOKENS_PER_MINUTE"_s, u"N"_s,
         u"Speech tokens one user may get per minute (default 30)."_s},
        {u"--max-documents"_s, u"RAVLET_MAX_DOCUMENTS"_s, u"N"_s,
         u"Resumes and job descriptions one user may keep (default 200)."_s},
        {u"--max-document-bytes"_s, u"RAVLET_MAX_DOCUMENT_BYTES"_s, u"N"_s,
         u"Total size of one user's documents: files plus text (default 268435456)."_s},
        {u"--max-listen-sockets"_s, u"RAVLET_MAX_LISTEN_SOCKETS"_s, u"N"_s,
         u"Sockets of the built-in recogniser one user may have open (default 4)."_s},
        {u"--max-telemetry-per-minute"_s, u"RAVLET_MAX_TELEMETRY_PER_MINUTE"_s, u"N"_s,
         u"Telemetry and crash requests one client address may send per minute (default 120)."_s},
        {u"--max-telemetry-rows"_s, u"RAVLET_MAX_TELEMETRY_ROWS"_s, u"N"_s,
         u"Telemetry events kept; the oldest go first (default 1000000)."_s},
        {u"--max-crash-reports"_s, u"RAVLET_MAX_CRASH_REPORTS"_s, u"N"_s,
         u"Crash reports kept; the oldest go first (default 10000)."_s},
        {u"--help"_s, {}, {}, u"Show this help."_s},
    };
    return list;
}

QString helpText()
{
    QString text =
        u"Usage: ravlet-server [options]\n\nThe RavletAI backend: accounts, interviews, documents, answers.\n\n"_s;
    for (const auto& option : options()) {
        auto left =
            option.name + (option.argument.isEmpty() ? QString() : u" "_s + option.argument);
        text += u"  "_s + left.leftJustified(28) + u" "_s + option.help;
        if (!option.environment.isEmpty())
            text += u" [env "_s + option.environment + u"]"_s;
        text += u'\n';
    }
    return text;
}

QString readSecretFile(const QString& path, QString* error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = u"Cannot read "_s + path;
        return {};
    }
    return QString::fromUtf8(file.readAll()).trimmed();
}

// A secret from the file its option names, else from its own environment variable.
QString secret(const QHash<QString, QString>& values, const QStringList& environment,
               const QString& fileOption, const QString& variable, QString* error)
{
    if (values.contains(fileOption))
        return readSecretFile(values.value(fileOption), error);
    const auto prefix = variable + u'=';
    for (const auto& entry : environment) {
        if (entry.startsWith(prefix))
            return entry.mid(prefix.size()).trimmed();
    }
    return {};
}

bool isHttpOrigin(const QString& text)
{
    const QUrl url(text);
    return url.isValid() && (url.scheme() == u"http"_s || url.scheme() == u"https"_s)
           && !url.host().isEmpty();
}

// The vendor that mints speech tokens: the one whose key is given, or the one named when keys
// of several are.
std::variant<std::optional<SpeechVendorConfig>, QString>
speechVendorOf(const QHash<QString, QString>& values, const QStringList& environment)
{
    QList<SpeechVendorConfig> configured;
    for (auto vendor : {SpeechVendor::deepgram, SpeechVendor::elevenlabs, SpeechVendor::openai}) {
        const auto name = vendorName(vendor);
        QString error;
        const auto key = secret(values, environment, u"--"_s + name + u"-key-file"_s,
                                u"RAVLET_"_s + name.toUpper() + u"_API_KEY"_s, &error);
        if (!error.isEmpty())
            return error;
        const auto urlOption = u"--"_s + name + u"-url"_s;
        const auto baseUrl = values.value(urlOption, defaultVendorBaseUrl(vendor));
        if (!isHttpOrigin(baseUrl))
            return urlOption + u" expects an http:// or https:// origin"_s;
        if (key.isEmpty())
            continue;
        configured.append({vendor, key, baseUrl,
                           vendor == SpeechVendor::openai
                               ? values.value(u"--openai-stt-model"_s, u"gpt-4o-mini-transcribe"_s)
                               : QString()});
    }
    if (values.contains(u"--speech-vendor"_s)) {
        const auto chosen = vendorFromName(values.value(u"--speech-vendor"_s));
        if (!chosen)
            return u"--speech-vendor expects deepgram, elevenlabs or openai"_s;
        for (const auto& config : std::as_const(configured)) {
            if (config.vendor == *chosen)
                return std::optional(config);
        }
        return u"--speech-vendor "_s + vendorName(*chosen) + u" needs that vendor's key ("_s
               + u"--"_s + vendorName(*chosen) + u"-key-file or RAVLET_"_s
               + vendorName(*chosen).toUpper() + u"_API_KEY)"_s;
    }
    if (configured.size() > 1)
        return u"Keys of several speech vendors are given: choose one with --speech-vendor"_s;
    return configured.isEmpty() ? std::nullopt : std::optional(configured.first());
}

} // namespace

std::variant<ServerOptions, ServerOptions::Help, QString>
ServerOptions::parse(const QStringList& arguments, const QStringList& environment)
{
    QHash<QString, QString> values;
    for (const auto& entry : environment) {
        const auto equals = entry.indexOf(u'=');
        const auto key = entry.left(equals);
        for (const auto& option : options()) {
            if (!option.environment.isEmpty() && option.environment == key)
                values.insert(option.name, entry.mid(equals + 1));
        }
    }
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        auto argument = arguments[i];
        QString inlineValue;
        bool hasInline = false;
        if (const auto equals = argument.indexOf(u'=');
            argument.startsWith(u"--"_s) && equals > 0) {
            inlineValue = argument.mid(equals + 1);
            argument = argument.left(equals);
            hasInline = true;
        }
        if (argument == u"--llm-api-key"_s)
            return u"The API key is never given on the command line: use --llm-api-key-file or RAVLET_LLM_API_KEY."_s;
        for (const auto& vendor : {u"deepgram"_s, u"elevenlabs"_s, u"openai"_s}) {
            if (argument == u"--"_s + vendor + u"-key"_s
                || argument == u"--"_s + vendor + u"-api-key"_s)
                return u"API keys are never given on the command line: use --"_s + vendor
                       + u"-key-file or RAVLET_"_s + vendor.toUpper() + u"_API_KEY."_s;
        }
        const auto found =
            std::find_if(options().cbegin(), options().cend(),
                         [&](const Option& option) { return option.name == argument; });
        if (found == options().cend())
            return u"Unknown option "_s + argument + u" (see --help)"_s;
        if (found->name == u"--help"_s)
            return Help{helpText()};
        if (found->argument.isEmpty()) {
            values.insert(found->name, u"1"_s);
            continue;
        }
        if (hasInline) {
            values.insert(found->name, inlineValue);
        } else if (i + 1 < arguments.size()) {
            values.insert(found->name, arguments[++i]);
        } else {
            return found->name + u" needs a value"_s;
        }
    }

    ServerOptions result;
    if (values.contains(u"--listen"_s)) {
        const auto listen = values.value(u"--listen"_s);
        const auto colon = listen.lastIndexOf(u':');
        bool ok = false;
        const auto port = listen.mid(colon + 1).toUShort(&ok);
        auto host = listen.left(colon);
        if (host.startsWith(u'[') && host.endsWith(u']'))
            host = host.mid(1, host.size() - 2);
        if (colon < 0 || !ok
            || !result.address.setAddress(host == u"localhost"_s ? u"127.0.0.1"_s : host))
            return u"--listen expects HOST:PORT, for example 127.0.0.1:8787"_s;
        result.port = port;
    }
    const auto dataDir =
        QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + u"/RavletAI"_s;
    result.database = values.value(u"--database"_s, dataDir + u"/server.sqlite"_s);
    result.signingKeyFile =
        values.value(u"--signing-key-file"_s, dataDir + u"/server-signing.key"_s);
    result.llmBaseUrl = values.value(u"--llm-base-url"_s);
    result.llmModel = values.value(u"--llm-model"_s);
    if (values.contains(u"--llm-api-key-file"_s)) {
        QString error;
        result.llmApiKey = readSecretFile(values.value(u"--llm-api-key-file"_s), &error);
        if (!error.isEmpty())
            return error;
    } else {
        for (const auto& entry : environment) {
            if (entry.startsWith(u"RAVLET_LLM_API_KEY="_s))
                result.llmApiKey = entry.mid(19);
        }
    }
    if (values.contains(u"--speech-endpoint"_s)) {
        const QUrl endpoint(values.value(u"--speech-endpoint"_s));
        if (!endpoint.isValid() || (endpoint.scheme() != u"ws"_s && endpoint.scheme() != u"wss"_s)
            || endpoint.host().isEmpty())
            return u"--speech-endpoint expects a ws:// or wss:// origin"_s;
        result.config.speechEndpoint = values.value(u"--speech-endpoint"_s);
    }
    auto vendor = speechVendorOf(values, environment);
    if (const auto* error = std::get_if<QString>(&vendor))
        return *error;
    result.config.speechVendor = std::get<std::optional<SpeechVendorConfig>>(std::move(vendor));
    if (values.contains(u"--espeak-ng"_s))
        result.config.espeakProgram = values.value(u"--espeak-ng"_s);
    if (values.contains(u"--updates-dir"_s))
        result.config.updatesDir = values.value(u"--updates-dir"_s);
    result.config.publicOrigin = values.value(u"--public-url"_s);
    while (result.config.publicOrigin.endsWith(u'/'))
        result.config.publicOrigin.chop(1);
    // Without a password is for the person at this computer: never on a server that others
    // reach, directly or through a proxy that would make them all look local.
    result.config.localSignIn = !values.contains(u"--no-local-sign-in"_s)
                                && result.config.publicOrigin.isEmpty()
                                && result.address.isLoopback();
    result.config.signUp = !values.contains(u"--no-sign-up"_s);
    result.createUser = values.value(u"--create-user"_s);
    result.httpLimits.allowedHosts = {u"localhost"_s};
    if (const auto publicHost = QUrl(result.config.publicOrigin).host(); !publicHost.isEmpty())
        result.httpLimits.allowedHosts.append(publicHost.toLower());
    for (const auto& name : values.value(u"--allowed-host"_s).split(u',', Qt::SkipEmptyParts))
        result.httpLimits.allowedHosts.append(name.trimmed().toLower());
    for (const auto& [name, field] :
         {std::pair{u"--max-connections"_s, &HttpLimits::maxConnections},
          std::pair{u"--max-connections-per-address"_s, &HttpLimits::maxConnectionsPerAddress}}) {
        if (!values.contains(name))
            continue;
        bool ok = false;
        const int value = values.value(name).toInt(&ok);
        if (!ok || value < 1)
            return name + u" expects a positive number"_s;
        result.httpLimits.*field = value;
    }
    result.config.telemetryEnabled = !values.contains(u"--no-telemetry"_s);
    result.config.offlineSpeech = !values.contains(u"--no-offline-speech"_s);
    auto& quotas = result.config.quotas;
    const std::pair<QString, int*> counts[] = {
        {u"--max-answer-streams"_s, &quotas.answerStreamsAtOnce},
        {u"--max-answers-per-minute"_s, &quotas.answersPerMinute},
        {u"--max-speech-tokens-per-minute"_s, &quotas.speechTokensPerMinute},
        {u"--max-documents"_s, &quotas.documentsKept},
        {u"--max-listen-sockets"_s, &quotas.listenSockets},
        {u"--max-telemetry-per-minute"_s, &quotas.telemetryPerMinute},
        {u"--max-telemetry-rows"_s, &quotas.telemetryRowsKept},
        {u"--max-crash-reports"_s, &quotas.crashReportsKept},
    };
    for (const auto& [name, target] : counts) {
        if (!values.contains(name))
            continue;
        bool ok = false;
        const auto value = values.value(name).toInt(&ok);
        if (!ok || value < 1)
            return name + u" expects a whole number of at least 1"_s;
        *target = value;
    }
    if (values.contains(u"--max-document-bytes"_s)) {
        bool ok = false;
        const auto value = values.value(u"--max-document-bytes"_s).toLongLong(&ok);
        if (!ok || value < 1)
            return u"--max-document-bytes expects a whole number of at least 1"_s;
        quotas.documentBytes = value;
    }
    return result;
}

std::variant<QByteArray, QString> loadOrCreateSigningKey(const QString& path)
{
    const auto name = QFile::encodeName(path);
    struct stat info {};
    if (::stat(name.constData(), &info) == 0) {
        if ((info.st_mode & 077) != 0)
            return u"The signing key "_s + path
                   + u" can be read by other users; it may have been copied. Make a new key, or "
                     u"if you are sure it was not read, run: chmod 600 "_s
                   + path;
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return u"Cannot read the signing key "_s + path;
        const auto key = QByteArray::fromHex(file.readAll().trimmed());
        if (key.size() < 32)
            return u"The signing key "_s + path + u" is shorter than 32 bytes"_s;
        return key;
    }
    if (!makePrivateDirectory(QFileInfo(path).absolutePath()))
        return u"Cannot create the folder of the signing key "_s + path;
    const auto key = PasswordHasher::randomBytes(32);
    // 0600 from the moment it exists: no window in which another user could open it.
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return u"Cannot create the signing key "_s + path;
    const auto text = key.toHex() + '\n';
    qsizetype written = 0;
    while (written < text.size()) {
        const auto n = ::write(fd, text.constData() + written, size_t(text.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        written += n;
    }
    const bool saved = written == text.size() && ::fsync(fd) == 0;
    ::close(fd);
    if (!saved) {
        // A half-written key would be refused (or worse, shorter) at the next start.
        ::unlink(name.constData());
        return u"Cannot write the signing key "_s + path;
    }
    return key;
}
