/*
 * Runs each queued upload as up to four attempts. Each attempt places the clip, opens it once,
 * registers it with the site, PUTs its bytes to the storage address from the reply and asks the
 * site to complete it. upload_job checks the token, posts UploadStarted and retries only network
 * errors, with growing waits. It then turns the outcome into one UploadFinished, plus Unlinked for
 * a refused token. On success it writes the site's id, title and address into the library entry.
 */
#include "library/upload_worker.h"

#include <chrono>
#include <filesystem>
#include <system_error>

#include "base/json_read.h"
#include "base/os_error.h"
#include "core/log.h"
#include "library/clip_folders.h"
#include "library/library.h"
#include "library/upload_file.h"
#include "bus/workers.h"

namespace tarvo {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Retries after the first attempt, so at most four attempts in all.
constexpr int kMaxRetries = 3;
constexpr const char* kNotAClip = "ce fichier n'est pas un clip de Tarvo Studio ou d'OBS";
constexpr std::chrono::milliseconds kSettle{500};
// Retry n waits kRetryStep * n: 5 s, then 10 s, then 15 s.
constexpr std::chrono::seconds kRetryStep{5};

constexpr const char* kChanged =
    "le fichier du clip a changé depuis sa vérification (remplacé, agrandi ou modifié) : envoi refusé";

}  // namespace

UploadOutcome upload_attempt(const UploadJob& job, const std::string& token) {
    const std::string game = clip_game_name(find_entry(job.path));

    std::error_code ec;
    (void)fs::file_size(job.path, ec);
    if (ec) return ApiError::server("Clip introuvable : " + os_error_text(ec.value()));
    // Only this program's clips, and OBS's that the library knows, inside
    // their folders, are ever sent.
    const std::optional<std::string> placed = clip_file_for(job.path, ClipUse::Upload);
    if (!placed) return ApiError::server(kNotAClip);
    // From here on the file is the one opened now: judged, measured and
    // read through its descriptor, never by its name again.
    auto opened = UploadFile::open(*placed);
    if (auto* error = std::get_if<std::string>(&opened)) return ApiError::server("Lecture du clip impossible : " + *error);
    UploadFile& file = std::get<UploadFile>(opened);
    // Judged on the descriptor's state, so the file tested is the very file that will be read.
    if (!own_single_file(file.checked())) return ApiError::server(kNotAClip);
    const uint64_t size = file.size();

    json body = json::object();
    body["game"] = game;
    body["kills"] = json::array();
    for (const KillEvent& kill : job.kills) body["kills"].push_back(kill);
    // The size registered is the checked size, which is the number of bytes body() hands out.
    body["size"] = size;
    body["trigger"] = job.trigger;
    ApiResult registered = api_post_json("/clipper/clips", token, std::move(body));
    if (!registered.ok()) return registered.error;

    const json& reply = registered.reply();
    const std::optional<int64_t> id = jr::integer(reply, "id");
    // Without an id the upload could never be completed, so the attempt stops before any bytes are
    // sent.
    if (!id) return ApiError::server("Réponse inattendue du site");
    const std::string upload_url = jr::text_or(reply, "upload_url", "");
    std::string title = jr::text_or(reply, "title", "Clip");

    // Checked before the transfer as well, so a file changed during registration is not sent at
    // all.
    if (!file.unchanged()) return ApiError::server(kChanged);
    std::optional<ApiError> sent = storage_put(upload_url, file.body());
    // A file changed while it was read is refused whatever the storage
    // said, and the site is not told the upload is complete.
    if (file.changed() || !file.unchanged()) return ApiError::server(kChanged);
    // A storage error is returned only once the file is known unchanged. Its kind then decides, in
    // upload_job, whether another attempt is made.
    if (sent) return *sent;

    ApiResult completed = api_post_json("/clipper/clips/" + std::to_string(*id) + "/complete", token, json::object());
    if (!completed.ok()) return completed.error;
    return UploadedClip{*id, std::move(title), jr::text_or(completed.reply(), "url", "")};
}

void upload_job(const UploadJob& job, EventProxy& proxy, SharedConfig& config, Sleeper& sleeper) {
    const std::string token = copy_token(config);
    // With no token nothing is sent and no UploadStarted is posted: the job finishes at once with
    // the clip kept locally.
    if (token.empty()) {
        post_event(proxy, ev::UploadFinished{
                              true, "Clip gardé sur ton PC. Relie ton compte Steam pour l'envoyer sur ta fiche.", job.path});
        return;
    }
    post_event(proxy, ev::UploadStarted{job.path});
    sleeper.sleep_for(kSettle);

    UploadOutcome outcome = upload_attempt(job, token);
    // Only Network errors go round again; success or any other error leaves the loop. Example: two
    // network failures then success give three attempts, after waits of 5 s and 10 s.
    for (int n = 1; n <= kMaxRetries; ++n) {
        const ApiError* error = std::get_if<ApiError>(&outcome);
        if (!error || error->kind != ApiError::Kind::Network) break;
        write_log("Envoi : nouvelle tentative " + std::to_string(n) + " (" + error->text + ")");
        sleeper.sleep_for(kRetryStep * n);
        outcome = upload_attempt(job, token);
    }

    if (const ApiError* error = std::get_if<ApiError>(&outcome)) {
        // A refused token also posts Unlinked, so the UI can show the account as no longer linked.
        if (error->kind == ApiError::Kind::Unauthorized) {
            post_event(proxy, ev::UploadFinished{true, "Clip gardé sur ton PC : relie ton compte Steam.", job.path});
            post_event(proxy, ev::Unlinked{});
            return;
        }
        const std::string text = api_error_text(*error);
        write_log("Envoi échoué : " + text);
        post_event(proxy, ev::UploadFinished{true, "Clip gardé sur ton PC, envoi impossible : " + text, job.path});
        return;
    }

    const UploadedClip& clip = std::get<UploadedClip>(outcome);
    write_log("Clip envoyé : " + clip.title + " (" + job.path + ")");
    // The entry is updated only after completion has succeeded, so a clip the site never finished
    // gets no id.
    const SaveResult saved = update_entry(job.path, [&](Entry& e) {
        e.clip_id = clip.id;
        e.title = clip.title;
        e.url = clip.url;
    });
    std::string text = clip.title;
    if (!saved.ok()) {
        // The clip is online, but the library does not know it: say so with
        // the title, so the user is not left believing both are in order.
        write_log(saved.error);
        text += " (" + saved.error + ")";
    }
    post_event(proxy, ev::UploadFinished{false, std::move(text), job.path});
}

void upload_worker(UploadJobReceiver& jobs, EventProxy& proxy, SharedConfig& config, Sleeper& sleeper) {
    while (std::optional<UploadJob> job = jobs.recv()) upload_job(*job, proxy, config, sleeper);
}

void upload_thread(UploadJobReceiver jobs, EventProxyPtr proxy, SharedConfigPtr config, SleeperPtr sleeper) {
    upload_worker(jobs, *proxy, *config, *sleeper);
}

void spawn_upload_worker(UploadJobReceiver jobs, EventProxyPtr proxy, SharedConfigPtr config, SleeperPtr sleeper) {
    // mutable so the captured handles can be moved into upload_thread, which then owns them.
    spawn_detached([jobs = std::move(jobs), proxy = std::move(proxy), config = std::move(config),
                    sleeper = std::move(sleeper)]() mutable {
        upload_thread(std::move(jobs), std::move(proxy), std::move(config), std::move(sleeper));
    });
}

}  // namespace tarvo
