#pragma once
// The program's QApplication. A failure thrown inside an event handler or a
// slot would otherwise unwind out of the event loop and end the program (the
// window gone, its placement unsaved, no backup): here it is written to the log
// as an "UNCAUGHT: " record and the loop goes on.
#include <QApplication>

namespace velmo {

class Application : public QApplication {
  Q_OBJECT
 public:
  Application(int& argc, char** argv);

  bool notify(QObject* receiver, QEvent* event) override;
};

}  // namespace velmo
