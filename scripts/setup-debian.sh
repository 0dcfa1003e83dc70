#!/usr/bin/env bash
# Installs every Debian 12 package the project needs to build, test and run.
# Safe to run again: it only asks apt for packages that are missing.
set -euo pipefail

packages=(
  # toolchain
  build-essential g++ cmake ninja-build pkg-config git ccache mold
  clang libclang-rt-14-dev
  # libraries
  libssl-dev openssl libfuse3-dev
  # interface: Qt 6 Widgets and Test
  qt6-base-dev fonts-dejavu-core
  # data
  wamerican
  # outside tools the tests check our output with
  dosfstools mtools e2fsprogs fio
  # another file system made on a volume without one (its disk opens as the person left it)
  xfsprogs
  # a compressing host file system (btrfs with compress=) for the new-volume tests
  btrfs-progs
  # the driver daemon's disk and drive folders, and the tools that check what it serves
  fuse3 dosfstools mtools ntfs-3g
  # tests and benchmarks (gocryptfs: the reference of the drive-folder benchmark)
  googletest libgtest-dev libgmock-dev libbenchmark-dev libgcrypt20-dev gocryptfs
  # load on chosen processors, for benchmarks taken on busy processors
  stress-ng
  # platform layer: Qt DBus for the instance bus, the session bus for its tests, the
  # browser opener, a checker for desktop entries, and a FAT host for the disk helpers
  qt6-base-dev dbus dbus-daemon xdg-utils desktop-file-utils dosfstools mount fuse3
  # formatters and outside checkers of new volumes' file systems
  dosfstools mtools ntfs-3g
  # programs that keep modes and owners, run on the drive folders (beside cp -p and git)
  rsync
  # the independent reader and writer of volume files the header tests check against
  python3 python3-cryptography
  # the token server and its virtual smart card: Cryptoki's header, the XML store, the
  # checker of the store
  libp11-kit-dev libpugixml-dev libxml2-utils
  # HTTPS form posts to the online administration service
  libcurl4-openssl-dev
  # outside callers of the card's module: pkcs11-tool, and p11-kit's server and client;
  # strace makes a card save's sync fail in them
  opensc p11-kit strace
  # a second token for the token server's tests
  softhsm2
  # the agent's notification-area icon, tried against a real X server; the uninstaller driven
  # on one; dbus-send, which asks the session bus of the person an administrator tool works
  # for through sudo
  xvfb xauth dbus-bin
  # the activity monitor's keyboard and mouse idle time on X11, and input to reset it in tests
  libxss-dev xdotool
  # the checkers of the built help pages (xmllint) and result sounds (file)
  libxml2-utils file
)

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages present"
else
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get -o DPkg::Lock::Timeout=600 update -qq
  $sudo apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"
fi

# An ordinary user's FUSE mounts (the driver daemon's disk and drive folders): udev makes
# /dev/fuse usable by everyone on a Debian system; where nothing did (a container without
# udev), it is done here.
if [ -c /dev/fuse ] && [ "$(stat -c %a /dev/fuse)" != 666 ]; then
  echo "setup: making /dev/fuse usable by ordinary users (mode 0666, as udev sets it)"
  $sudo chmod 0666 /dev/fuse
fi

# An ordinary user's NTFS drives: ntfs-3g is set-user-ID root, and the kernel lets such a
# process into the driver daemon's disk folder (a FUSE mount of the user's) only when that
# folder is mounted with allow_root, which a user may ask for only with this line. The disk
# folder stays private: it lies in the user's own runtime folder (mode 0700).
if ! grep -Eq '^[[:space:]]*user_allow_other[[:space:]]*$' /etc/fuse.conf 2>/dev/null; then
  echo "setup: adding user_allow_other to /etc/fuse.conf"
  echo user_allow_other | $sudo tee -a /etc/fuse.conf >/dev/null
fi
