#!/bin/sh
# The release's after-update program. The updater runs it from its staging
# directory ~Update once the files are copied; it records the install in
# after-update.log of the application directory.
here=$(cd "$(dirname "$0")" && pwd)
case "$here" in
  */~Update) app=${here%/~Update} ;;
  *) app=$here ;;
esac
echo "after-update.sh: release 1.1.0.0 installed in $app/" >> "$app/after-update.log"
