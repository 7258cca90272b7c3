// The source factory: request kind to source.
#include "pipeline/source/source.h"

#include "pipeline/source/web_source.h"
#include "types/tolvar_errors.h"

namespace tolvar::source {

namespace {
// Guards the factory slot between SetSDKSourceFactory and New; it is never held while a source is
// being built.
std::mutex g_factory_mu;
SDKSourceFactory g_sdk_factory;
}  // namespace

void SetSDKSourceFactory(SDKSourceFactory factory) {
  std::scoped_lock lock(g_factory_mu);
  g_sdk_factory = std::move(factory);
}

Result<std::shared_ptr<Source>> New(const bus::Context& ctx, config::PipelineConfig& conf,
                                    const std::shared_ptr<gstreamer::Callbacks>& callbacks, const SourceEnv& env) {
  const auto& kind = conf.RequestType;
  if (kind == types::kRequestTypeWeb || kind == types::kRequestTypeRoomComposite) {
    auto web = NewWebSource(ctx, conf, env);
    if (!web.ok()) return web.error();
    return std::shared_ptr<Source>(std::move(web).value());
  }
  if (kind == types::kRequestTypeTrack || kind == types::kRequestTypeParticipant ||
      kind == types::kRequestTypeTrackComposite) {
    SDKSourceFactory factory;
    {
      // Copied under the lock and called after its release, so a slow constructor holds up neither
      // another New nor SetSDKSourceFactory.
      std::scoped_lock lock(g_factory_mu);
      factory = g_sdk_factory;
    }
    // Calling an empty std::function throws, so a room job with no constructor installed ends in
    // an error result here.
    if (!factory) return ErrNotSupported("room source");
    return factory(ctx, conf, callbacks, env);
  }
  return ErrInvalidInput("request");
}

}  // namespace tolvar::source
