/* Kestrum's sample Gopher filter: a small tutorial, one section per idea.  */
/*                                                                          */
/* A Gopher client sends one line, the selector, optionally followed by a   */
/* TAB and search words.  Kestrum runs this program for every request with  */
/* three arguments:                                                         */
/*   source    "serverAddr serverPort transaction clientAddr clientPort"    */
/*   selector  the selector, up to its TAB                                  */
/*   search    the text after the TAB ('' when there is none)               */
/*                                                                          */
/* The site lives in the data directory (DATADIR() tells which):            */
/*  - the empty selector and every folder give a menu, built from the       */
/*    folder's "menu" file (see below for its form);                        */
/*  - other selectors name text files, sent with FILE TEXT;                 */
/*  - "find" is a search: its words are looked for in every text file that  */
/*    the menus list, and the answer is a menu of the files that hold them; */
/*  - anything else gets an error item (type 3).                            */
/*                                                                          */
/* Safety rules this filter keeps, and every filter should keep:            */
/*  - Text from the client is never given to INTERPRET or to a system       */
/*    command, and never becomes a command word.                            */
/*  - Every text from the client that is put into a menu goes through       */
/*    "clean", so that it cannot add fields or lines to the menu.           */
/*  - A file is served only when its real path (symbolic links resolved)    */
/*    lies inside the data directory.                                       */
/*  - Any Rexx error is trapped: the client gets an error item and the      */
/*    audit file gets the details.                                          */

signal on syntax name trouble
signal on novalue name trouble

parse arg source, selector, search
parse var source serverAddr serverPort .
tab = '09'x
crlf = '0D0A'x

/* The file command cache answers a repeated request for a text file        */
/* without running the filter.  It is a saved setting; switch it on once.   */
if EXTRACT('FASTFILE') == 'OFF' then 'SET FASTFILE ON'

/* The folder of the site, links resolved, without a final "/".             */
root = realPath(DATADIR())
if root == '' then return errorItem('The site''s folder is missing.')

if selector == 'find' then return searchMenu(search)

problem = pathProblem(selector)
if problem \== '' then return errorItem(problem)
/* Regina's STREAM raises an error for a name of 256 characters or more,    */
/* and FILE takes at most 255: refuse long selectors before either sees it. */
if length(root'/'selector'/menu') > 250 then
  return errorItem('That selector is too long.')
file = insideRoot(realPath(root'/'selector))
if file == '' then
  return errorItem('Sorry, there is no "'clean(selector)'" here.')
if isFolder(file) then return menuOf(file)
/* TEXT mode: after the file, Kestrum sends the line "." that ends a Gopher */
/* text answer.                                                             */
return 'FILE TEXT NAME' file


/* ------------------------------------------------------------------------ */
/* Menus                                                                    */
/* ------------------------------------------------------------------------ */

/* A folder's menu, from its "menu" file.  Each line of that file is        */
/*   type<TAB>display text<TAB>selector                                     */
/* for an item of this server (the filter adds the host and port the        */
/* client used), or a full item of another server:                          */
/*   type<TAB>display text<TAB>selector<TAB>host<TAB>port                   */
/* or "i<TAB>text" for a line of information.  Empty lines and lines that   */
/* start with "#" are skipped.  Selectors are relative to the data folder.  */
menuOf: procedure expose root serverAddr serverPort tab crlf
  parse arg folder
  index = insideRoot(realPath(folder'/menu'))
  if index == '' then return errorItem('This folder has no menu.')
  menu = ''
  do while lines(index) > 0
    menu = menu || menuItem(linein(index))
  end
  call stream index, 'c', 'close'
  /* VAR sends the filter's variable; the command must run while the filter */
  /* runs, so it is issued here and the filter returns nothing more.        */
  'VAR TEXT NAME menu'
  return ''

/* One line of a menu file as a line of the menu sent ('' for comments).    */
menuItem: procedure expose serverAddr serverPort tab crlf
  parse arg line
  line = strip(line, 'T', '0D'x)
  if line == '' | left(line, 1) == '#' then return ''
  parse var line type (tab) text (tab) target (tab) host (tab) port
  if type == 'i' then return info(text)
  if host == '' then
    return type || text || tab || target || tab || serverAddr || tab ||,
      serverPort || crlf
  return type || text || tab || target || tab || host || tab || port || crlf

/* A line of information (type i): text only, not a link.                   */
info: procedure expose tab crlf
  parse arg text
  return 'i'text || tab || tab || 'error.host' || tab || '1' || crlf

/* An error item (type 3), the whole answer.  STRING sends it as one line,  */
/* and Kestrum ends the answer with the line ".".                           */
errorItem: procedure expose tab
  parse arg text
  return 'STRING 3'text || tab || tab || 'error.host' || tab || '1'

/* Client text made safe for a menu: TAB, CR, LF and the other control      */
/* characters would start new fields or lines, so they become blanks.       */
clean: procedure
  parse arg text
  return translate(text, ' ', xrange('00'x, '1F'x)'7F'x)


/* ------------------------------------------------------------------------ */
/* Search                                                                   */
/* ------------------------------------------------------------------------ */

/* A menu of the text files that hold every search word (in any case).      */
/* The files searched are those the menus list, folder by folder from the   */
/* top, at most 20 folders; a file larger than 64 kB is skipped.            */
searchMenu: procedure expose root serverAddr serverPort tab crlf
  parse arg words
  words = space(clean(words))
  if words == '' then return errorItem('Please give a word to search for.')
  menu = info('Files holding "'words'":')
  words = translate(words)
  hits = 0
  folders.1 = ''
  folders.0 = 1
  do next = 1 by 1 while next <= folders.0 & next <= 20
    index = insideRoot(realPath(root'/'folders.next'menu'))
    if index == '' then iterate
    do while lines(index) > 0
      line = strip(linein(index), 'T', '0D'x)
      parse var line type (tab) text (tab) target (tab) host
      if host \== '' | pathProblem(target) \== '' then iterate
      if type == '1' & right(target, 1) == '/' then do
        n = folders.0 + 1
        folders.n = target
        folders.0 = n
      end
      if type == '0' then
        if holdsWords(insideRoot(realPath(root'/'target)), words) then do
          menu = menu || menuItem(type || tab || text || tab || target)
          hits = hits + 1
        end
    end
    call stream index, 'c', 'close'
  end
  if hits = 0 then menu = menu || info('Nothing was found.')
  'VAR TEXT NAME menu'
  return ''

/* 1 when the file holds every word of `words` (upper case), else 0.        */
holdsWords: procedure
  parse arg file, words
  if file == '' then return 0
  size = stream(file, 'c', 'query size')
  if \datatype(size, 'W') then return 0
  if size > 65536 then return 0
  text = translate(charin(file, 1, size))
  call stream file, 'c', 'close'
  do i = 1 to words(words)
    if pos(word(words, i), text) = 0 then return 0
  end
  return 1


/* ------------------------------------------------------------------------ */
/* Selectors as file names                                                  */
/* ------------------------------------------------------------------------ */

/* Why a selector may not be used as a file name, or '' when it may.        */
pathProblem: procedure
  parse arg path
  if verify(path, xrange('00'x, '1F'x)'7F'x, 'M') > 0 then
    return 'The selector holds a control character.'
  if left(path, 1) == '/' then return 'The selector is an absolute path.'
  if pos('\', path) > 0 then return 'The selector holds a backslash.'
  /* No part may start with a period: this refuses "..", "." and hidden     */
  /* files alike.                                                           */
  if pos('/.', '/'path) > 0 then
    return 'No part of the selector may begin with a period.'
  return ''

/* The real path of an existing file or folder (links resolved, no final    */
/* "/"), or '' when there is none.  Names too long for STREAM give ''.      */
realPath: procedure
  parse arg name
  if length(name) > 250 then return ''
  return stream(name, 'c', 'query exists')

/* The real path itself when it lies inside the site's folder, else ''.     */
/* This is what refuses a symbolic link that leads out of the folder.       */
insideRoot: procedure expose root
  parse arg real
  if real == '' then return ''
  if real == root then return real
  if left(real, length(root) + 1) == root'/' then return real
  return ''

/* 1 when the real path names a folder: only a folder has a "." inside it.  */
isFolder: procedure
  parse arg real
  return realPath(real'/.') \== ''


/* ------------------------------------------------------------------------ */
/* What happens on an error                                                 */
/* ------------------------------------------------------------------------ */

/* Reached through SIGNAL from anywhere, also from inside a procedure, so   */
/* it only uses RC, SIGL, CONDITION() and literals.  The details go to the  */
/* audit file; the client gets an error item.                               */
trouble:
  signal off syntax
  signal off novalue
  if condition('C') == 'SYNTAX' then
    'AUDIT Filter error' rc 'in line' sigl':' errortext(rc)
  else
    'AUDIT Filter error in line' sigl': no value for' condition('D')
  if COMPLETED() | EXTRACT('BYTESSENT') > 0 then exit ''
  exit 'STRING 3Sorry, this request could not be answered.' ||,
    '09'x || '09'x || 'error.host' || '09'x || '1'
