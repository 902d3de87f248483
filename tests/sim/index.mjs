// Entry point for tests that run the simulator in their own process.
export { startTV, SimTV, TV_DEFAULTS, daemonKind, releaseOfSdk } from './tv.mjs';
export { startFeed, makeTestCA } from './feed.mjs';
export { parseAndroidKey, encodeAndroidKey, signToken, verifyToken } from './wire.mjs';
export { PACKAGE, LEANBACK, LAUNCHER } from './shell.mjs';
