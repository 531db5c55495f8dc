/* Kestrum's sample web filter: a small tutorial, one section per idea.     */
/*                                                                          */
/* Kestrum runs this program once for every request, with three arguments:  */
/*   source    "serverAddr serverPort transaction clientAddr clientPort"    */
/*   request   the request line as received, e.g. "GET /docs/?a=1 HTTP/1.0" */
/*   selector  the path of the request line, %xx-decoded, without its "/"   */
/* The filter answers by issuing commands to Kestrum (quoted strings such   */
/* as 'FILE ...' below) and by returning one last command as its result.    */
/*                                                                          */
/* The site lives in the data directory (DATADIR() tells which).  Requests  */
/* for pages that the filter builds itself are answered here: /echo (query  */
/* strings), /form (a form read with READ BODY), /about (a page sent in     */
/* pieces), /stats (the server's statistics), /metrics (for Prometheus) and */
/* /oops (what a bug in a filter looks like).  Everything else is a file.   */
/*                                                                          */
/* Safety rules this filter keeps, and every filter should keep:            */
/*  - Text from the client is never given to INTERPRET or to a system       */
/*    command, and never becomes a command word: it appears only after      */
/*    NAME, inside STRING text, or in variables sent with VAR.              */
/*  - Every text from the client that is put into a page goes through       */
/*    htmlEscape, so it can show up only as text, never as markup.          */
/*  - A file is served only when its real path (symbolic links resolved)    */
/*    lies inside the data directory.                                       */
/*  - Any Rexx error is trapped: the client gets a clean "500" page and the */
/*    audit file gets the details.                                          */

/* A Rexx error (SYNTAX) or the use of a variable that was never given a    */
/* value (NOVALUE, usually a typing error) jumps to the label "trouble".    */
signal on syntax name trouble
signal on novalue name trouble

parse arg source, request, selector

/* The file command cache remembers how each file request was answered and  */
/* replays that FILE command for the next request of the same selector      */
/* without running the filter.  It is a saved setting; switch it on once.   */
if EXTRACT('FASTFILE') == 'OFF' then 'SET FASTFILE ON'

/* Split the request line.  A tab counts as a blank.  The target keeps its  */
/* %xx escapes here, so that the query string can be split at "&" and "="   */
/* before anything is decoded (an encoded "&" must stay part of a value).   */
parse value translate(request, ' ', '09'x) with method target .
if left(target, 1) \== '/' then
  return errorPage(400, 'Bad Request', 'The request names no path.')
parse var target '/' rawPath '?' query
path = PACKUR(rawPath)

/* The folder of the site, with symbolic links resolved and without a final */
/* "/", e.g. "/srv/kestrum/site".  STREAM's "query exists" answers with the */
/* real path of an existing file or folder, or with nothing.                */
root = realPath(DATADIR())
if root == '' then
  return errorPage(500, 'Internal Server Error',,
    'The site''s folder is missing.')

/* The pages made here; each routine returns the command that ends the      */
/* answer.  The form takes POST; everything else only GET and HEAD.         */
select
  when path == 'form' & method == 'POST' then return formAnswer()
  when wordpos(method, 'GET HEAD') = 0 then return notAllowed('GET, HEAD')
  when path == 'echo' then return echoPage(query)
  when path == 'form' then return sendFile('form.html', '')
  when path == 'about' then return aboutPage()
  when path == 'stats' then return statisticsPage()
  when path == 'metrics' then return metricsPage()
  when path == 'oops' then return oopsPage()
  otherwise return sendFile(path, query)
end


/* ------------------------------------------------------------------------ */
/* Files of the data directory                                              */
/* ------------------------------------------------------------------------ */

/* Sends the file `path` (relative to the site's folder).  A folder asked   */
/* for without its final "/" is redirected to that form, so that relative   */
/* links in its index.html work; a folder with its "/" gives its index.html. */
/* FILE with TYPE sends a full header and answers If-Modified-Since with    */
/* "304 Not Modified" by itself.                                            */
sendFile: procedure expose root
  parse arg path, query
  problem = pathProblem(path)
  if problem \== '' then return errorPage(400, 'Bad Request', problem)
  /* Regina's STREAM raises an error for a name of 256 characters or more,  */
  /* and FILE takes at most 255: refuse long names before either sees them. */
  if length(root'/'path'/index.html') > 250 then
    return errorPage(414, 'Request-URI Too Long', 'That name is too long.')
  file = insideRoot(realPath(root'/'path))
  if file == '' then return notFound(path)
  if isFolder(file) then do
    if path \== '' & right(path, 1) \== '/' then
      return redirect('/'encodeUrl(path, '/')'/', query)
    file = insideRoot(realPath(file'/index.html'))
    if file == '' then return notFound(path)
    if isFolder(file) then return notFound(path)
  end
  return 'FILE TYPE' contentType(file) 'NAME' file

/* Why a decoded path may not be used as a file name, or '' when it may.    */
/* The checks are on the decoded text, so "%2e%2e/" is caught like "../".   */
pathProblem: procedure
  parse arg path
  if verify(path, xrange('00'x, '1F'x)'7F'x, 'M') > 0 then
    return 'The name holds a control character.'
  if left(path, 1) == '/' then return 'The name is an absolute path.'
  if pos('\', path) > 0 then return 'The name holds a backslash.'
  /* No part may start with a period: this refuses "..", "." and hidden     */
  /* files such as ".htpasswd" alike.                                       */
  if pos('/.', '/'path) > 0 then
    return 'No part of the name may begin with a period.'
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

/* The content type of a file, by the extension of its name.  Text types    */
/* name their character set, so that browsers need not guess.               */
contentType: procedure
  parse arg name
  extension = ''
  if lastpos('.', name) > lastpos('/', name) then
    extension = translate(substr(name, lastpos('.', name) + 1))
  select
    when extension == 'HTML' then return 'text/html;charset=utf-8'
    when extension == 'HTM' then return 'text/html;charset=utf-8'
    when extension == 'TXT' then return 'text/plain;charset=utf-8'
    when extension == 'CSS' then return 'text/css;charset=utf-8'
    when extension == 'JS' then return 'text/javascript;charset=utf-8'
    when extension == 'JSON' then return 'application/json'
    when extension == 'XML' then return 'application/xml'
    when extension == 'SVG' then return 'image/svg+xml'
    when extension == 'PNG' then return 'image/png'
    when wordpos(extension, 'JPG JPEG') > 0 then return 'image/jpeg'
    when extension == 'GIF' then return 'image/gif'
    when extension == 'ICO' then return 'image/x-icon'
    when extension == 'PDF' then return 'application/pdf'
    when extension == 'WOFF2' then return 'font/woff2'
    otherwise return 'application/octet-stream'
  end


/* ------------------------------------------------------------------------ */
/* Status lines, header lines and error pages                               */
/* ------------------------------------------------------------------------ */

/* RESPONSE sets the status line; STRING answers with Kestrum's small       */
/* "Server response" page, which puts the text in as it is: escape first.   */
errorPage: procedure
  parse arg code, reason, text
  'RESPONSE HTTP/1.0' code reason
  return 'STRING' text

notFound: procedure
  parse arg path
  return errorPage(404, 'Not Found',,
    'Sorry, there is no "'htmlEscape(path)'" here.')

/* A permanent redirect: the status line from RESPONSE, the Location line   */
/* from HEADER ADD.  The location is built from encoded text only, so that  */
/* no client text can end the header line early.                            */
redirect: procedure
  parse arg location, query
  if query \== '' then
    location = location'?'encodeUrl(query, '/?&=;:@+,$!*''()%')
  'RESPONSE HTTP/1.0 301 Moved Permanently'
  'HEADER ADD Location:' location
  link = htmlEscape(location)
  return 'STRING This page has moved to <a href="'link'">'link'</a>.'

notAllowed: procedure
  parse arg methods
  'RESPONSE HTTP/1.0 405 Method Not Allowed'
  'HEADER ADD Allow:' methods
  return 'STRING Only' methods 'may be used here.'


/* ------------------------------------------------------------------------ */
/* Text helpers                                                             */
/* ------------------------------------------------------------------------ */

/* The one routine through which every echoed text passes: the characters   */
/* that mean something in HTML become character references.                 */
htmlEscape: procedure
  parse arg text
  out = ''
  do forever
    at = verify(text, '&<>"''', 'M')
    if at = 0 then return out || text
    select
      when substr(text, at, 1) == '&' then reference = '&amp;'
      when substr(text, at, 1) == '<' then reference = '&lt;'
      when substr(text, at, 1) == '>' then reference = '&gt;'
      when substr(text, at, 1) == '"' then reference = '&quot;'
      otherwise reference = '&#39;'
    end
    out = out || left(text, at - 1) || reference
    text = substr(text, at + 1)
  end

/* The text with every byte that is not a letter, a digit, one of "-._~"    */
/* or one of `keep` written as %xx.                                         */
encodeUrl: procedure
  parse arg text, keep
  safe = xrange('a', 'z')xrange('A', 'Z')xrange('0', '9')'-._~'keep
  out = ''
  do forever
    at = verify(text, safe)
    if at = 0 then return out || text
    out = out || left(text, at - 1)'%'c2x(substr(text, at, 1))
    text = substr(text, at + 1)
  end

/* A value of a form or a query string: "+" stands for a blank, then the    */
/* %xx escapes are decoded with PACKUR.                                     */
formDecode: procedure
  parse arg text
  return PACKUR(translate(text, ' ', '+'))

/* The decoded value of field `wanted` in "a=1&b=2", or '' when it is not   */
/* there.                                                                   */
formField: procedure
  parse arg fields, wanted
  do while fields \== ''
    parse var fields field '&' fields
    parse var field name '=' value
    if formDecode(name) == wanted then return formDecode(value)
  end
  return ''

/* The page head and end shared by the pages built here.                    */
pageHead: procedure
  parse arg title
  return '<!doctype html>' ||,
    '<html><head><meta charset="utf-8"><title>'htmlEscape(title)'</title>' ||,
    '<link rel="stylesheet" href="/style.css"></head><body>' ||,
    '<h1>'htmlEscape(title)'</h1>'

pageEnd: procedure
  return '<p><a href="/">Back to the start page</a></p></body></html>'


/* ------------------------------------------------------------------------ */
/* /echo: the query string, split and decoded                               */
/* ------------------------------------------------------------------------ */

/* A page made in a variable and sent with VAR: the command must run while  */
/* the filter runs (VAR reads the filter's variable), so it is issued here  */
/* and the filter returns nothing more.                                     */
echoPage: procedure
  parse arg query
  page = pageHead('Your query string')
  if query == '' then
    page = page'<p>There is no query string.  Try ' ||,
      '<a href="/echo?name=Ann&amp;colour=dark+blue">' ||,
      '/echo?name=Ann&amp;colour=dark+blue</a>.</p>'
  else do
    page = page'<p>As received: <code>'htmlEscape(query)'</code></p>' ||,
      '<table><tr><th>Name</th><th>Value</th></tr>'
    fields = query
    do while fields \== ''
      parse var fields field '&' fields
      parse var field name '=' value
      page = page'<tr><td>'htmlEscape(formDecode(name))'</td>' ||,
        '<td>'htmlEscape(formDecode(value))'</td></tr>'
    end
    page = page'</table>'
  end
  page = page || pageEnd()
  'VAR TYPE text/html;charset=utf-8 NAME page'
  return ''


/* ------------------------------------------------------------------------ */
/* /form: a form sent with POST                                             */
/* ------------------------------------------------------------------------ */

/* READ BODY takes the request's body (its size given by Content-Length and */
/* bounded by the LIMITBODY setting) into a variable.  Its return code says */
/* what went wrong: 50 no Content-Length, 51 a bad one.  A body over the    */
/* limit halts the filter at once.                                          */
formAnswer: procedure
  contentType = translate(REQFIELD('Content-Type'))
  if pos('APPLICATION/X-WWW-FORM-URLENCODED', contentType) = 0 then
    return errorPage(415, 'Unsupported Media Type',,
      'The form must be sent URL-encoded.')
  'READ BODY VAR body'
  if rc = 50 then
    return errorPage(411, 'Length Required', 'The form came without a length.')
  if rc \= 0 then
    return errorPage(400, 'Bad Request', 'The form could not be read.')
  name = formField(body, 'name')
  colour = formField(body, 'colour')
  message = formField(body, 'message')
  if name == '' then name = 'stranger'
  page = pageHead('Thank you') ||,
    '<p>Hello, <b>'htmlEscape(name)'</b>.</p>' ||,
    '<p>Your favourite colour is <b>'htmlEscape(colour)'</b>.</p>' ||,
    '<p>Your message:</p><pre>'htmlEscape(message)'</pre>' ||,
    '<p><a href="/form">Send another</a></p>' || pageEnd()
  'VAR TYPE text/html;charset=utf-8 NAME page'
  return ''


/* ------------------------------------------------------------------------ */
/* /about: a page sent in pieces with SEND                                  */
/* ------------------------------------------------------------------------ */

/* SEND opens the answer (and sends the header, without a length); every    */
/* following STRING, VAR or FILE adds to it, and SEND COMPLETE ends it.     */
/* Inside a SEND, STRING sends its text as a plain line.                    */
aboutPage: procedure expose method target source
  parse var source serverAddr serverPort transaction clientAddr clientPort
  'SEND TYPE text/html;charset=utf-8'
  piece = pageHead('About this request')'<table>'
  'VAR NAME piece'
  call aboutRow 'Method', method
  call aboutRow 'Target', target
  call aboutRow 'Protocol', EXTRACT('CLIENTPROTOCOL')
  call aboutRow 'Your address', clientAddr':'clientPort
  call aboutRow 'Forwarded for', REQFIELD('X-Forwarded-For')
  call aboutRow 'Your browser', REQFIELD('User-Agent')
  call aboutRow 'Server', SERVER()
  call aboutRow 'Server address', serverAddr':'serverPort
  call aboutRow 'Transaction', transaction
  call aboutRow 'Local time', date() time()
  'STRING </table>'
  piece = pageEnd()
  'VAR NAME piece'
  'SEND COMPLETE'
  return ''

/* One row of the /about table.  A VAR rather than a STRING, because a      */
/* command is cut at 1000 characters and a header value may be longer.      */
aboutRow: procedure
  parse arg label, value
  row = '<tr><th>'label'</th><td>'htmlEscape(value)'</td></tr>'
  'VAR NAME row'
  return


/* ------------------------------------------------------------------------ */
/* /stats and /metrics: the server's own numbers                            */
/* ------------------------------------------------------------------------ */

/* CONTROL STATISTICS would answer with the report itself; with VAR it puts */
/* the report into a variable, and the filter makes its own page of it.     */
statisticsPage: procedure
  'CONTROL VAR report STATISTICS'
  page = pageHead('Server statistics')'<pre>'htmlEscape(report)'</pre>' ||,
    '<p>The same numbers for machines: <a href="/metrics">/metrics</a>.</p>' ||,
    pageEnd()
  'VAR TYPE text/html;charset=utf-8 NAME page'
  return ''

/* The numbers in the Prometheus text format, so that Kestrum can be        */
/* scraped like any other service.  EXTRACT sets one variable per item,     */
/* named as the item.                                                       */
metricsPage: procedure
  'EXTRACT TRANSACTIONS CLIENTS PEAKCLIENTS ERRORS LIMITS BYTESREADTOTAL',
    'BYTESSENTTOTAL RESPONSETIME READWAITTIME RESPONSEOVER LIMITCLIENTS',
    'LIMITBODY LIMITHEADER LIMITTIMEINACTIVE LIMITTIMETOTAL SERVERPORT',
    'SERVERPROTOCOL LASTSTART LASTSECOND'
  text = ''
  version = word(translate(SERVER('H'), ' ', '/'), 2)
  call metric 'kestrum_info gauge', 'Kestrum version, protocol and port.',,
    '{version="'version'",protocol="'SERVERPROTOCOL'",port="'SERVERPORT'"} 1'
  call metric 'kestrum_uptime_seconds gauge',,
    'Seconds since the server started.', secondsBetween(LASTSTART, LASTSECOND)
  call metric 'kestrum_transactions_total counter',,
    'Transactions since the counters were last reset.', TRANSACTIONS
  call metric 'kestrum_clients gauge', 'Clients being served now.', CLIENTS
  call metric 'kestrum_clients_peak gauge',,
    'Most clients served at once since the last reset.', PEAKCLIENTS
  call metric 'kestrum_errors_total counter', 'Errors in responding.', ERRORS
  call metric 'kestrum_limits_exceeded_total counter',,
    'Transactions halted by a limit, and client limits reached.', LIMITS
  call metric 'kestrum_received_bytes_total counter', 'Bytes received.',,
    BYTESREADTOTAL
  call metric 'kestrum_sent_bytes_total counter', 'Bytes sent.', BYTESSENTTOTAL
  call metric 'kestrum_response_time_seconds gauge',,
    'Average response time of the latest responses.', RESPONSETIME
  call metric 'kestrum_read_wait_time_seconds gauge',,
    'Average wait for request data of the latest responses.', READWAITTIME
  call metric 'kestrum_response_samples gauge',,
    'Number of responses the averages are taken over.', RESPONSEOVER
  call metric 'kestrum_limit_clients gauge',,
    'Most clients the server serves at once (LIMITCLIENTS).', LIMITCLIENTS
  call metric 'kestrum_limit_body_bytes gauge', 'Largest request body read.',,
    LIMITBODY * 1000
  call metric 'kestrum_limit_header_bytes gauge', 'Largest request header.',,
    LIMITHEADER * 1000
  call metric 'kestrum_limit_time_inactive_seconds gauge',,
    'Longest time a transaction may move no data.', LIMITTIMEINACTIVE
  call metric 'kestrum_limit_time_total_seconds gauge',,
    'Longest life of a transaction.', LIMITTIMETOTAL
  'VAR TYPE text/plain;version=0.0.4;charset=utf-8 NAME text'
  return ''

/* Adds one metric to `text`: its HELP and TYPE lines and its sample.  A    */
/* value that starts with "{" carries labels.                               */
metric: procedure expose text
  parse arg name type, help, value
  nl = '0A'x
  if left(value, 1) \== '{' then value = ' 'value
  text = text'# HELP' name help || nl'# TYPE' name type || nl || name || value || nl
  return

/* Seconds from one "yyyy.mm.dd hh:mm:ss" time to a later one.              */
secondsBetween: procedure
  parse arg y1 '.' m1 '.' d1 h1 ':' n1 ':' s1, y2 '.' m2 '.' d2 h2 ':' n2 ':' s2
  days = date('B', y2 || m2 || d2, 'S') - date('B', y1 || m1 || d1, 'S')
  return days * 86400 + (h2 - h1) * 3600 + (n2 - n1) * 60 + (s2 - s1)


/* ------------------------------------------------------------------------ */
/* /oops, and what happens on an error                                      */
/* ------------------------------------------------------------------------ */

/* A deliberate bug: dividing by zero is Rexx error 42.                     */
oopsPage: procedure
  zero = 0
  return 'STRING' 1 / zero

/* Reached through SIGNAL from anywhere in the filter, also from inside a   */
/* procedure, so it only uses RC, SIGL and CONDITION().  The details go to  */
/* the audit file (a U line); the client only learns that it failed.  EXIT  */
/* (not RETURN) ends the whole filter from any depth.                       */
trouble:
  signal off syntax
  signal off novalue
  if condition('C') == 'SYNTAX' then
    'AUDIT Filter error' rc 'in line' sigl':' errortext(rc)
  else
    'AUDIT Filter error in line' sigl': no value for' condition('D')
  /* Once part of the answer has gone out, nothing more can be said.        */
  if COMPLETED() | EXTRACT('BYTESSENT') > 0 then exit ''
  'RESPONSE HTTP/1.0 500 Internal Server Error'
  exit 'STRING Sorry, this request could not be answered.'
