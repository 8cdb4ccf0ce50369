#include "updater/update.h"

#include "updater/install/install.h"
#include "updater/platform/system_platform.h"
#include "updater/supervise/failed_release.h"

namespace corvalto::updater {

namespace {

log::Event release_event(log::Step step, ReleaseDescription const& release)
{
    return { .step = step, .from = release.current_version, .to = release.version.to_string() };
}

}

Result<std::optional<ReleaseDescription>> check_for_update(Updater const& updater, log::UpdateLog& log)
{
    log::Stopwatch watch;
    auto release = updater.check();
    log.record({ .step = log::Step::Check,
        .from = updater.current_version().to_string(),
        .to = release && *release ? (*release)->version.to_string() : std::string(),
        .duration = watch.elapsed(),
        .failure = log::failure_of(release) });
    return release;
}

Result<std::vector<uint8_t>> download_and_verify(ReleaseDescription const& release, ProgressObserver const& on_progress,
    FinishObserver const& on_finish, log::UpdateLog& log)
{
    log::Stopwatch watch;
    auto download = release_event(log::Step::Download, release);
    download.bytes = 0;
    std::optional<log::Stopwatch> verifying; // from the moment the whole body arrived
    auto package = download_and_verify(
        release,
        [&](size_t piece, std::optional<uint64_t> total) {
            *download.bytes += piece;
            if (on_progress)
                on_progress(piece, total);
        },
        [&] {
            download.duration = watch.elapsed();
            if (on_finish)
                on_finish();
            log.record(download);
            verifying.emplace();
        });
    if (!verifying) {
        download.duration = watch.elapsed();
        download.failure = log::failure_of(package);
        log.record(download);
        return package;
    }
    auto verify = release_event(log::Step::Verify, release);
    verify.bytes = download.bytes;
    verify.duration = verifying->elapsed();
    verify.failure = log::failure_of(package);
    log.record(verify);
    return package;
}

Result<std::optional<ReleaseDescription>> install_update(Updater const& updater, InstallTarget const& target)
{
    auto release = TRY(check_for_update(updater, target.log));
    if (!release)
        return std::nullopt;
    if (target.refused_version && release->version.to_string() == *target.refused_version) {
        auto event = release_event(log::Step::Install, *release);
        event.failure = supervise::refusal_text(*target.refused_version);
        target.log.record(event);
        return fail(*event.failure);
    }
    auto package = TRY(download_and_verify(*release, target.on_download_progress, target.on_download_finish, target.log));

    log::Stopwatch watch;
    platform::SystemPlatform system(target.executable, target.main_thread);
    auto services = system.platform();
    auto installed = install::install(package, target.bundle, services,
        { .expected_bundle_id = target.expected_bundle_id,
            .keep_previous = target.on_previous_kept ? install::KeepPrevious::Yes : install::KeepPrevious::No });
    auto event = release_event(log::Step::Install, *release);
    event.bytes = package.size();
    event.duration = watch.elapsed();
    event.failure = log::failure_of(installed);
    target.log.record(event);
    if (!installed)
        return std::unexpected(std::move(installed).error());
    if (target.report_cleanup_failure) {
        for (auto const& failure : installed->cleanup_failures)
            target.report_cleanup_failure(failure);
    }
    if (installed->kept_previous)
        target.on_previous_kept(*installed->kept_previous);
    return release;
}

}
