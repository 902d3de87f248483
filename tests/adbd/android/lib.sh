# Shared by the stand-ins for Android's commands in this folder, which sit first on the
# PATH of a test adbd. The TV's state is a folder named by ANDROID_TV_STATE:
#   props          getprop values, one "key=value" a line
#   device_name    settings get global device_name (missing: "null")
#   app            the installed app: "versionCode=N" and "versionName=X" lines (missing:
#                  not installed)
#   after_install  the app file to put in place after a successful install (default:
#                  versionCode one higher)
#   install_result what the installer prints instead of "Success" (a failure on demand)
#   launchers      "CATEGORY COMPONENT" lines for resolve-activity
#   appops         the SYSTEM_ALERT_WINDOW mode (missing: default)
#   installs/      every package the installer received, as 1.apk, 2.apk, ...
#   commands.log   one line per command run, its name and arguments
S="${ANDROID_TV_STATE:?ANDROID_TV_STATE is not set}"
PACKAGE=app.zandolin

logcmd() {
  printf '%s\n' "$*" >> "$S/commands.log"
}

# app_field versionCode|versionName: the installed app's value, empty when absent.
app_field() {
  [ -f "$S/app" ] && sed -n "s/^$1=//p" "$S/app" | head -n 1
}
