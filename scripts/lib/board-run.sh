# Sourced by the scripts that run brinehost against a virtual board: the board is started
# on port 0 with a port file, brinehost is pointed at the port it wrote, and both exit
# statuses are kept. One board at a time; its state is in the board_* variables.
#
# board_start PORT_FILE COMMAND...
#     Starts COMMAND in the background: a brine-board (possibly under timeout, chroot or
#     Wine) told to write its port to PORT_FILE, which is removed first. Its process id
#     goes to board_pid.
# board_wait_port [SECONDS]
#     Waits, at most SECONDS (default 30), until the port file holds a whole line; its port
#     (a CR LF line from a Windows board too) goes to board_port. Returns 1 with the cause in
#     board_error when the board ended first or the time ran out.
# board_run_host COMMAND...
#     Runs COMMAND in a subshell with MPUSBAPI_SERVER=127.0.0.1:$board_port exported (the
#     command picks its driver: LD_LIBRARY_PATH, MPUSBAPI_LIBRARY, the DLL beside it), then
#     waits for the board. Their statuses go to host_status and board_status; returns 0 only
#     when both are 0.
# board_finish
#     Waits for the board to end by itself; its status goes to board_status.
# board_stop
#     Ends the board if it is still running and waits for it: for every exit path (an EXIT
#     trap, a failure). Calling it again, or with no board, does nothing.
# board_name names the board in board_error (default brine-board).

board_name=${board_name:-brine-board}
board_pid=
board_port_file=
board_port=
board_error=
board_status=
host_status=

board_start() {
  board_port_file=$1
  shift
  board_port=
  rm -f "$board_port_file"
  "$@" &
  board_pid=$!
}

board_microseconds() { echo "${EPOCHREALTIME/[.,]/}"; }

board_wait_port() {
  local limit=${1:-30} line deadline
  deadline=$(($(board_microseconds) + limit * 1000000))
  until IFS= read -r line 2>/dev/null <"$board_port_file" && [[ ${line%$'\r'} =~ ^[0-9]+$ ]]; do
    if ! kill -0 "$board_pid" 2>/dev/null; then
      board_error="$board_name ended before it wrote its port"
      return 1
    fi
    if [ "$(board_microseconds)" -ge "$deadline" ]; then
      board_error="$board_name wrote no port within $limit s"
      return 1
    fi
    sleep 0.05
  done
  board_port=${line%$'\r'}
}

board_finish() {
  board_status=0
  wait "$board_pid" || board_status=$?
  board_pid=
}

board_run_host() {
  host_status=0
  (export MPUSBAPI_SERVER="127.0.0.1:$board_port" && "$@") || host_status=$?
  board_finish
  [ "$host_status" = 0 ] && [ "$board_status" = 0 ]
}

board_stop() {
  [ -n "$board_pid" ] || return 0
  kill "$board_pid" 2>/dev/null || true
  wait "$board_pid" 2>/dev/null || true
  board_pid=
}
