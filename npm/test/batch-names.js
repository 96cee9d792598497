'use strict';
// Program names, and whether each is taken for a batch program (so that
// commandText refuses what cmd.exe would act on), beside what Wine does with
// it: 'cmd.exe', which reads the rest of the command text again; 'program',
// a real program run; 'nothing', no start. Names are relative to a folder
// holding t.bat, t.cmd and t.batch (batch text, each), tc.exe (a program)
// and tools.cmd\tc.exe; DIR stands for that folder's absolute path.
// Every name that Wine runs through cmd.exe must be taken for a batch program;
// a few that it runs nothing for are too, where Windows may read them
// otherwise than Wine does.
const BATCH_NAMES = [
  // The name as it ends: the case the check always knew.
  ['t.bat', true, 'cmd.exe'],
  ['T.BAT', true, 'cmd.exe'],
  ['t.cmd', true, 'cmd.exe'],
  // Trailing dots and spaces: Wine starts cmd.exe, which then finds no such
  // file, but has read the text.
  ['t.bat.', true, 'cmd.exe'],
  ['t.bat...', true, 'cmd.exe'],
  ['t.bat ', true, 'cmd.exe'],
  ['t.bat. .', true, 'cmd.exe'],
  // `.` and `..` components, either slash, case: resolved to t.bat or t.cmd.
  ['t.bat\\.', true, 'cmd.exe'],
  ['t.bat\\.\\.', true, 'cmd.exe'],
  ['t.bat.\\.', true, 'cmd.exe'],
  ['t.bat \\.', true, 'cmd.exe'],
  ['t.bat .\\.', true, 'cmd.exe'],
  ['.\\t.bat\\.', true, 'cmd.exe'],
  ['DIR\\t.bat\\.', true, 'cmd.exe'],
  ['t.bat/.', true, 'cmd.exe'],
  ['t.bat\\\\.', true, 'cmd.exe'],
  ['t.cmd\\.', true, 'cmd.exe'],
  ['T.BAT\\.', true, 'cmd.exe'],
  ['T.Cmd/./.', true, 'cmd.exe'],
  ['t.bat\\x\\..', true, 'cmd.exe'],
  ['x\\..\\t.bat', true, 'cmd.exe'],
  ['\\\\.\\DIR\\t.bat\\.', true, 'cmd.exe'],
  ['\\\\?\\DIR\\t.bat', true, 'cmd.exe'],
  // Resolved to something else: not batch programs.
  ['t.bat\\..', false, 'nothing'],
  ['t.bat\\..\\tc.exe', false, 'program'],
  ['tools.cmd\\tc.exe', false, 'program'],
  ['tc.exe\\.', false, 'program'],
  ['tc', false, 'program'],
  ['t', false, 'nothing'], // the system adds .exe, never .bat
  ['t.batch', false, 'nothing'], // batch text, but only .bat and .cmd go to cmd.exe
  // Refused though Wine starts nothing: a stream of t.bat, a trailing
  // separator, components of dots and spaces (Wine takes `. ` for a name,
  // Windows drops trailing dots and spaces), and a path that Windows does not
  // normalise, which Wine finds nothing at either.
  ['t.bat:x', true, 'nothing'],
  ['t.bat::$DATA', true, 'nothing'],
  ['t.bat\\', true, 'nothing'],
  ['t.bat\\. ', true, 'nothing'],
  ['t.bat\\...', true, 'nothing'],
  ['t.bat\\x\\.. ', true, 'nothing'],
  ['\\\\?\\DIR\\t.bat\\.', true, 'nothing'],
];

// The rows with DIR replaced by `folder`.
function batchNames(folder) {
  return BATCH_NAMES.map(([name, batch, wine]) => [name.replace('DIR', folder), batch, wine]);
}

module.exports = { batchNames };
