# Sourced by the Windows scripts: picks Wine, objdump and a Wine prefix of the build's
# architecture (pe-x86-64 or pe-i386, read from brinehost.exe), for a build folder in
# $build. A 32-bit build without the 32-bit Wine is skipped: the script ends here.
machine=$(objdump -f "$build/brinehost.exe" 2>/dev/null | sed -n 's/.*file format //p')
case $machine in
  pei-x86-64)
    windows_arch=x86_64
    wine=/usr/lib/wine/wine64
    [ -x "$wine" ] || wine=$(command -v wine64 || command -v wine)
    objdump=$(command -v x86_64-w64-mingw32-objdump || command -v objdump)
    export WINEARCH=win64
    ;;
  pei-i386)
    windows_arch=i686
    wine=/usr/lib/wine/wine
    if [ ! -x "$wine" ]; then
      echo "skipped: the 32-bit Wine (wine32) is not installed; the package mirror may not serve it"
      exit 0
    fi
    objdump=$(command -v i686-w64-mingw32-objdump || command -v objdump)
    export WINEARCH=win32
    ;;
  *)
    echo "FAILED: $build/brinehost.exe is no Windows executable ($machine)"
    exit 1
    ;;
esac
wineserver=/usr/lib/wine/wineserver
[ -x "$wineserver" ] || wineserver=$(command -v wineserver)
export WINEPREFIX=$build/wineprefix WINEDEBUG=-all
